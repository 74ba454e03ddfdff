/* The message catalogue's texts, embedded as read-only data. */
    .section .rodata
    .global brelvo_messages_en
    .global brelvo_messages_en_end
    .global brelvo_messages_zh
    .global brelvo_messages_zh_end
brelvo_messages_en:
    .incbin BRELVO_MESSAGES_EN
brelvo_messages_en_end:
brelvo_messages_zh:
    .incbin BRELVO_MESSAGES_ZH
brelvo_messages_zh_end:
    .section .note.GNU-stack,"",@progbits

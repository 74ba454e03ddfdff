// The engine's one list of model families: one line per family, naming its
// folder under engine/src/families/, whose descriptor.cpp describes it.
// The order is the order in which a session frees its family contexts;
// a new family goes at the end.
#pragma once

namespace orvikasr {

// clang-format off
#define ORVIKASR_FAMILY_LIST(X) \
  X(whisper) \
  X(parakeet) \
  X(nemotron) \
  X(gigaam) \
  X(xasr) \
  X(dolphin) \
  X(canary) \
  X(canary_qwen) \
  X(lfm2_audio) \
  X(mini_omni2) \
  X(sidon) \
  X(qwen3_asr) \
  X(higgs_stt) \
  X(cohere) \
  X(granite_speech) \
  X(granite_nle) \
  X(funasr) \
  X(paraformer) \
  X(sensevoice) \
  X(canary_ctc) \
  X(voxtral) \
  X(voxtral4b) \
  X(wav2vec2) \
  X(vibevoice) \
  X(kugelaudio) \
  X(zonos_tts) \
  X(qwen3_tts) \
  X(miotts) \
  X(confucius4_tts) \
  X(breeze_tts_2) \
  X(piano_transcription) \
  X(basic_pitch) \
  X(mt3) \
  X(onsets_and_frames) \
  X(hft_transformer) \
  X(moss_tts) \
  X(moss_tts_local) \
  X(omnivoice) \
  X(glm_asr) \
  X(htdemucs) \
  X(mel_band_roformer) \
  X(rvc_svc) \
  X(btc_chords) \
  X(tabcnn) \
  X(beat_this) \
  X(crepe) \
  X(kyutai_stt) \
  X(firered_asr) \
  X(moonshine) \
  X(moonshine_streaming) \
  X(gemma4_e2b) \
  X(omniasr) \
  X(orpheus) \
  X(kokoro) \
  X(voxtral_tts) \
  X(chatterbox) \
  X(bananamind_tts) \
  X(tada) \
  X(outetts) \
  X(csm_tts) \
  X(dia_tts) \
  X(fireredtts3_tts) \
  X(dots_tts) \
  X(pocket_tts) \
  X(fastpitch_tts) \
  X(parler_tts) \
  X(speecht5_tts) \
  X(bark) \
  X(parler_tts_2) \
  X(voxcpm2) \
  X(voxcpm2_vae) \
  X(cosyvoice3_tts) \
  X(indextts) \
  X(f5_tts) \
  X(irodori_tts) \
  X(supertonic) \
  X(piper_tts) \
  X(melotts) \
  X(m2m100) \
  X(t5_translate) \
  X(mimo_asr) \
  X(ark_asr) \
  X(moss_audio) \
  X(hojo_asr) \
  X(moss_transcribe) \
  X(moss_diarize) \
  X(titanet) \
  X(wespeaker) \
  X(pcs) \
  X(fireredpunc) \
  /* end of the list */
// clang-format on

}  // namespace orvikasr

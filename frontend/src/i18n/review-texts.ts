// Texts of the editor's findings and of the answers that say why nothing
// was found (smart removal's list, the shot search, the player, the batch
// row, the speakers page).
export const reviewEn = {
  "editor.removalPauseAt": "{{pause}} at {{at}}",
  "shots.why.noShots": "No shot matches: this video has no shots yet. Index it fully first.",
  "shots.why.noVectors": "No shot matches: the key frames of this video have no vectors (its index skipped them for want of {{model}}). Index the video again.",
  "shots.why.noModel": "No shot matches: the key frames of this video have no vectors, and their model {{model}} is not installed. Add it in the settings, then index the video again.",
  "shots.why.notClose": "No shot is close enough to this description. Try other words.",
  "batch.failedFile": "{{file}}: {{message}}",
  "main.mediaUnreadable": "This file could not be indexed: it may be cut off or damaged, or hold no media.",
  "main.mediaUnreadableWhy": "This file could not be indexed: {{message}}",
};

export const reviewZh: Record<keyof typeof reviewEn, string> = {
  "editor.removalPauseAt": "{{at}} 处的{{pause}}",
  "shots.why.noShots": "没有匹配的镜头：这个视频还没有镜头。请先对它做完整索引。",
  "shots.why.noVectors": "没有匹配的镜头：这个视频的关键帧没有向量（索引时缺少 {{model}}，已跳过）。请重新索引这个视频。",
  "shots.why.noModel": "没有匹配的镜头：这个视频的关键帧没有向量，所需的模型 {{model}} 也未安装。请在设置中添加，然后重新索引这个视频。",
  "shots.why.notClose": "没有与这段描述足够接近的镜头。请换个说法。",
  "batch.failedFile": "{{file}}：{{message}}",
  "main.mediaUnreadable": "无法为这个文件建立索引：它可能不完整、已损坏，或不含媒体内容。",
  "main.mediaUnreadableWhy": "无法为这个文件建立索引：{{message}}",
};

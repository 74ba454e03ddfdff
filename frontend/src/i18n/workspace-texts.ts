// The texts of the batch actions on the file list, the light index of a
// workspace's new files, the file manager's absence and the settings' own
// checks, in both languages.
export const workspaceEn = {
  "batch.chosen": "{{count}} files chosen",
  "batch.index": "Index {{count}} files",
  "batch.transcribe": "Transcribe {{count}} files",
  "batch.clear": "Clear the choice",
  "batch.indexFolder": "Index the folder",
  "batch.transcribeFolder": "Transcribe the folder",
  "batch.indexAll": "Index all videos",
  "batch.noMedia": "There is no media file to work on here.",
  "batch.queued": "{{count}} files added to the task list.",
  "batch.task": "Index of {{count}} files",
  "batch.lightTask": "Quick index of new files",
  "batch.allTask": "Index of every video not yet indexed",
  "batch.progress": "{{done}} of {{count}} files",
  "batch.failed": "{{count}} failed",
  "batch.menu": "Actions for this folder",
  "files.noFileManager": "No file manager could be opened to show {{path}}.",
  "settings.applied": "✓ Saved",
};

export const workspaceZh: Record<keyof typeof workspaceEn, string> = {
  "batch.chosen": "已选 {{count}} 个文件",
  "batch.index": "为 {{count}} 个文件建立索引",
  "batch.transcribe": "转写 {{count}} 个文件",
  "batch.clear": "取消选择",
  "batch.indexFolder": "为文件夹建立索引",
  "batch.transcribeFolder": "转写文件夹",
  "batch.indexAll": "为全部视频建立索引",
  "batch.noMedia": "这里没有可处理的媒体文件。",
  "batch.queued": "已将 {{count}} 个文件加入任务列表。",
  "batch.task": "{{count}} 个文件的索引",
  "batch.lightTask": "新文件的快速索引",
  "batch.allTask": "尚未索引的全部视频的索引",
  "batch.progress": "{{done}} / {{count}} 个文件",
  "batch.failed": "{{count}} 个失败",
  "batch.menu": "此文件夹的操作",
  "files.noFileManager": "无法打开文件管理器来显示 {{path}}。",
  "settings.applied": "✓ 已保存",
};

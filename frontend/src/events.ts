// The payloads of the events the native side emits. The events are not part
// of the command descriptions, so their records are written here, over the
// generated named types.
import type { CorrectionReview, DavinciConnectionStatus, SubtitleSearchKind, WorkspaceSubtitleSearchResult, WorkspaceTreeNode } from "./generated/bindings";

export interface WorkspaceTreeChangeEvent {
  workspaceId: number;
  changeType: "upsert" | "remove";
  relativePath: string;
  node: WorkspaceTreeNode | null;
  generatedAt: number;
}

export interface WorkspaceSelectionCompletedEvent {
  workspaceId: number;
  openFirstMedia: boolean;
}

export interface TaskExecutionUpdatedEvent {
  taskId: string;
  progress: number | null;
  status: string;
}

export interface TaskExecutionCompletedEvent {
  taskId: string;
  taskType: string;
  workspaceId: number | null;
  mediaFilePath: string | null;
  relativePath: string | null;
  outcome: string | null;
}

export interface TaskExecutionFailedEvent {
  taskId: string;
  errorMessage: string;
}

// A transcription stage whose model file is missing was skipped; `message`
// is already in the user's language. `taskId` is null outside a task.
export interface TranscriptionStageSkippedEvent {
  taskId: string | null;
  stage: string;
  mediaFilePath: string;
  modelFile: string;
  message: string;
}

// Sent by the front end itself when the language changes in one window.
export interface LanguageChangedEvent {
  language: string;
}

// Sent by the quick pane: show this entry in the main window.
export interface RevealEntryEvent {
  workspaceId: number;
  relativePath: string;
}

// A DaVinci Resolve plug-in connected or went away.
export interface DavinciConnectionEvent {
  status: DavinciConnectionStatus;
}

// The DaVinci Resolve plug-in reports a failure of its own.
export interface DavinciPluginErrorEvent {
  event: string;
  app: string | null;
  stage: string;
  id: number | null;
  method: string | null;
  error: string;
  timestamp: string | null;
  result: unknown;
}

// The native player could not play the file it was given.
export interface AvPlayerErrorEvent {
  windowLabel: string;
  filePath: string;
  message: string;
}

// While the reranker scores a subtitle search's hits: the hits in the order
// of their words and vectors; the search's answer brings the reranked order.
export interface WorkspaceSubtitleSearchPreliminaryEvent {
  workspaceId: number;
  query: string;
  searchKind: SubtitleSearchKind;
  results: WorkspaceSubtitleSearchResult[];
}

// The workspace making a copy of a video the player can decode.
export interface ProxyVideoProgressEvent {
  workspaceId: number;
  relativePath: string;
  progressPercent: number;
  phase: "started" | "progress" | "completed";
}

// The native player's position while it plays, and once when it stops.
export interface AvPlayerPositionEvent {
  windowLabel: string;
  seconds: number;
  playing: boolean;
  rate: number;
}

// The index commands' progress ("started", "file_started", "file_progress",
// "file_completed", "file_failed", "completed", "lightweight_indexing").
export interface WorkspaceIndexProgressEvent {
  workspaceId: number;
  phase: string;
  discoveredCount: number;
  indexedCount: number;
  failedCount: number;
  totalSteps: number;
  completedSteps: number;
  progressPercent: number;
  currentFilePath: string | null;
  currentMediaType: string | null;
  currentStepLabel: string | null;
  message: string | null;
}

// A media export run by the page itself ("export_media").
export interface MediaExportProgressEvent {
  progressPercent: number;
  phase: string;
  message: string;
  outputFilePath: string | null;
}

// A shot export run by the page itself ("export_shots").
export interface ShotExportProgressEvent {
  progressPercent: number;
  currentShot: number;
  totalShots: number;
  message: string;
}

export interface Events {
  "ai-correction-ready": CorrectionReview;
  "ai-correction-applied": CorrectionReview;
  "workspace-tree-changed": WorkspaceTreeChangeEvent;
  "workspace-selection-completed": WorkspaceSelectionCompletedEvent;
  "task-execution-updated": TaskExecutionUpdatedEvent;
  "task-execution-completed": TaskExecutionCompletedEvent;
  "task-execution-failed": TaskExecutionFailedEvent;
  "transcription-stage-skipped": TranscriptionStageSkippedEvent;
  "workspace-index-progress": WorkspaceIndexProgressEvent;
  "media-export-progress": MediaExportProgressEvent;
  "shot-export-progress": ShotExportProgressEvent;
  "brelvo-language-changed": LanguageChangedEvent;
  "brelvo-reveal-entry": RevealEntryEvent;
  "davinci-plugin-connection": DavinciConnectionEvent;
  "davinci-plugin-error": DavinciPluginErrorEvent;
  "av-player-error": AvPlayerErrorEvent;
  "av-player-position": AvPlayerPositionEvent;
  "workspace-subtitle-search-preliminary": WorkspaceSubtitleSearchPreliminaryEvent;
  "workspace-proxy-video-progress": ProxyVideoProgressEvent;
}

export type EventName = keyof Events;

// What the task handlers of this module use, under the module's own names:
// the parameter records, the task events and the progress helpers. They are
// defined with the queue in core/task_queue so that core pipelines (export,
// indexing, the directory watcher) can use them too.
#pragma once

#include "core/task_queue/events.hpp"
#include "core/task_queue/params.hpp"
#include "core/task_queue/progress.hpp"

namespace brelvo::commands::task_queue {

using brelvo::task_queue::AiDuplicateDetectionTaskParameters;
using brelvo::task_queue::AiHighlightDetectionTaskParameters;
using brelvo::task_queue::FaceRecognitionTaskParameters;
using brelvo::task_queue::LocalTranscriptionTaskParameters;
using brelvo::task_queue::MultipleClipExportTaskParameters;
using brelvo::task_queue::RemoteTranscriptionTaskParameters;
using brelvo::task_queue::ShotVisualAnalysisMode;
using brelvo::task_queue::ShotVisualUnderstandingTaskParameters;
using brelvo::task_queue::SpeakerEmotionRecognitionTaskParameters;
using brelvo::task_queue::SpeakerRecognitionTaskParameters;
using brelvo::task_queue::TranscriptSelectionExportTaskParameters;
using brelvo::task_queue::WorkspaceIndexTaskParameters;

using brelvo::task_queue::ActionModelSelection;
using brelvo::task_queue::LocalTranscriptionTaskSettings;
using brelvo::task_queue::StoredActionModelSettings;
using brelvo::task_queue::StoredModelSupplierConfig;

using brelvo::task_queue::parse_task_parameters;
using brelvo::task_queue::parse_task_parameters_plain;

using brelvo::task_queue::emit_task_execution_completed;
using brelvo::task_queue::emit_task_execution_failed;
using brelvo::task_queue::emit_task_execution_updated;
using brelvo::task_queue::TaskExecutionCompletedEvent;
using brelvo::task_queue::TaskExecutionFailedEvent;
using brelvo::task_queue::TaskExecutionUpdatedEvent;

using brelvo::task_queue::CancellationWatch;
using brelvo::task_queue::capped_percent_reporter;
using brelvo::task_queue::float_percent_reporter;
using brelvo::task_queue::forward_task_progress;
using brelvo::task_queue::local_transcription_stage_percent;
using brelvo::task_queue::local_transcription_stage_reporter;
using brelvo::task_queue::PercentProgress;
using brelvo::task_queue::progress_channel;
using brelvo::task_queue::ProgressRatio;
using brelvo::task_queue::ProgressReceiver;
using brelvo::task_queue::ProgressSender;
using brelvo::task_queue::ratio_reporter;
using brelvo::task_queue::report_clip_export_progress;
using brelvo::task_queue::report_shot_understanding_progress;
using brelvo::task_queue::report_speaker_recognition_progress;
using brelvo::task_queue::spawn_progress_update;
using brelvo::task_queue::watch_task_cancellation;

}  // namespace brelvo::commands::task_queue

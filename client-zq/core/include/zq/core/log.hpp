#pragma once
// The app log lives in platform, below every module that writes to it; the app keeps its names.

#include "platform/log.hpp"

namespace quorblend::zq {

using platform::AppLog;
using platform::LogTail;
using platform::append_log_file;
using platform::app_log;
using platform::kLogFileName;
using platform::kLogLastingFileName;
using platform::kLogLastingPreviousFileName;
using platform::kLogPreviousFileName;
using platform::kLogRotateBytes;
using platform::kLogTailLines;
using platform::log_folder;
using platform::log_message;
using platform::log_tail;
using platform::log_excerpt;
using platform::log_lasting;
using platform::log_text;
using platform::stamp_log_line;
using platform::stamp_log_line_at;

}  // namespace quorblend::zq

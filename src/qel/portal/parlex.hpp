// The assistant's tools: plain functions that the chat's tool dispatcher calls with the chat's
// project folder. Each area has its own header and its own parlex_*.cpp; this header gathers them.
// Refusals are chat_common::ChatError (a status and a user-facing message); answers are plain
// JSON-ready values whose keys keep the order the assistant is shown.
#pragma once

#include "qel/portal/parlex_files.hpp"
#include "qel/portal/parlex_proposals.hpp"
#include "qel/portal/parlex_render.hpp"
#include "qel/portal/parlex_runs.hpp"
#include "qel/portal/parlex_sources.hpp"
#include "qel/portal/parlex_tools.hpp"
#include "qel/portal/parlex_web.hpp"

#include "qel/metadata/interrogate.hpp"
#include "qel/portal/chat_common.hpp"
#include "qel/utils/file_formats.hpp"
#include "qel/utils/project_index.hpp"

namespace qel::portal::parlex {

// The names of other modules that the tools work with, reachable under the assistant's own
// names too (and so through the chat module, which takes in all of this module's names).
using chat_common::ChatError;
using metadata::interrogate::capture_connection;
using metadata::interrogate::capture_lines;
using metadata::interrogate::detect_litter;
using metadata::interrogate::METADATA_SQL;
using utils::file_formats::canonical;
using utils::file_formats::FILE_FORMATS;
using utils::file_formats::FILE_SUFFIXES;
using utils::file_formats::is_data_object;
using utils::file_formats::refusal_message;
using utils::file_formats::removed_format_for_path;
using utils::file_formats::SUPPORTED_SENTENCE;

// The data-file suffixes and the data-object test under the private names source generation
// reads them by: the very table and function, not copies.
inline const std::vector<std::string>& DATA_SUFFIXES = utils::file_formats::FILE_SUFFIXES;
namespace detail {
inline constexpr bool (*is_data_object)(const std::string&) = &utils::file_formats::is_data_object;
}  // namespace detail

}  // namespace qel::portal::parlex

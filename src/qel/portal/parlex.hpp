// The assistant's tools: plain functions that the chat's tool dispatcher calls with the chat's
// project folder. Each area has its own header and its own parlex_*.cpp; this header gathers them.
// Refusals are chat_common::ChatError (a status and a user-facing message); answers are plain
// JSON-ready values whose keys keep the order the assistant is shown.
#pragma once

#include "qel/portal/parlex_files.hpp"
#include "qel/portal/parlex_index.hpp"
#include "qel/portal/parlex_proposals.hpp"
#include "qel/portal/parlex_render.hpp"
#include "qel/portal/parlex_runs.hpp"
#include "qel/portal/parlex_sources.hpp"
#include "qel/portal/parlex_web.hpp"

// Commands that bring photographs into the active library or bring it up
// to date, each as one background job.
//
// Each command takes its handles from the library active when it runs and
// answers the job's id (a JSON number) as soon as the job is registered;
// the job keeps working on that library even when another one becomes
// active, until it notices the cancellation a switch sends. Stages,
// progress and the outcome reach the page only as "job" events.
#pragma once

#include <string_view>

#include "lx_core/jobs.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"

namespace quillmere_lib::commands {

// Job kinds as the page recognises them.
inline constexpr std::string_view kIngestKind = "ingest";
inline constexpr std::string_view kRefreshingKind = "refreshing";
inline constexpr std::string_view kRebuildPreviewsKind = "rebuild previews";

// "start_ingest" {"dir"}: adds the folder to the library's sources and
// ingests it. Refused with "not a directory: {dir}" (no job started) when
// the folder cannot be read or is not a directory.
Reply start_ingest(Call& call);
// "rescan_folder" {"path"}: looks again at one folder; the job itself
// tests the folder.
Reply rescan_folder(Call& call);
// "rescan_sources": looks again at every source folder.
Reply rescan_sources(Call& call);
// "rebuild_proxies": builds every photo's previews anew.
Reply rebuild_proxies(Call& call);

}  // namespace quillmere_lib::commands

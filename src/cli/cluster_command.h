// The commands of a queue of runs in PostgreSQL: `submit` queues a batch,
// `worker` runs what is queued, and `status`, `results`, `events` and
// `cancel` look at or stop a batch or a run. Each takes --db <url> (a libpq
// URL or key=value string), defaulting to NORVALE_DATABASE_URL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norvale::cli {

int CmdSubmit(const std::vector<std::string>& args);
int CmdWorker(const std::vector<std::string>& args);
int CmdStatus(const std::vector<std::string>& args);
int CmdResults(const std::vector<std::string>& args);
int CmdEvents(const std::vector<std::string>& args);
int CmdCancel(const std::vector<std::string>& args);

// The connection --db named, else NORVALE_DATABASE_URL's.
Result<std::string> DatabaseUrl(std::string_view flag_value);

}  // namespace norvale::cli

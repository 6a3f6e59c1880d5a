// How `--record` and `--replay` set up a run: the cassette on the run's HTTP
// client, and the environment its providers see.
#pragma once

#include "base/error.h"
#include "cli/run_flags.h"
#include "llm/provider_setup.h"
#include "net/http_client.h"

namespace norvale::cli {

// Makes `http` record to the --record folder or answer from the --replay
// one; nothing without either. Fails with "--record and --replay cannot be
// combined", "--record: <why>" or "--replay: <why>".
Result<void> UseCassette(net::HttpClient& http, const RunFlags& flags);

// `env` as the run's providers read it: with --replay, without the API key
// variables, so that no key goes into a request.
llm::EnvLookup ProviderEnv(const RunFlags& flags, llm::EnvLookup env = llm::ProcessEnv());

}  // namespace norvale::cli

/*
 * Installs a recording or replaying tap on the HTTP client from the run flags, and wraps the
 * environment lookup so that provider key variables read as unset under replay.
 */
#include "cli/cassette_setup.h"

#include <utility>

#include "net/cassette.h"

namespace norvale::cli {

Result<void> UseCassette(net::HttpClient& http, const RunFlags& flags) {
  if (!flags.record_dir.empty() && !flags.replay_dir.empty()) {
    return Fail("--record and --replay cannot be combined");
  }
  if (!flags.record_dir.empty()) {
    Result<std::shared_ptr<net::CassetteRecorder>> recorder =
        net::CassetteRecorder::Open(flags.record_dir);
    if (!recorder) return FailWrap("--record", std::move(recorder.error()));
    // The tap is set only once the folder has opened, so a failure leaves `http` as it was.
    http.SetTap(*std::move(recorder));
  }
  if (!flags.replay_dir.empty()) {
    Result<std::shared_ptr<net::CassettePlayer>> player =
        net::CassettePlayer::Load(flags.replay_dir);
    if (!player) return FailWrap("--replay", std::move(player.error()));
    http.SetTap(*std::move(player));
  }
  return {};
}

llm::EnvLookup ProviderEnv(const RunFlags& flags, llm::EnvLookup env) {
  if (flags.replay_dir.empty()) return env;
  // The closure owns `env`, so it can outlive this call; names outside the table still reach it.
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    for (const llm::ProviderEnvVar& p : llm::kProviderEnvVars) {
      if (p.env_var == name) return std::nullopt;
    }
    return env(name);
  };
}

}  // namespace norvale::cli

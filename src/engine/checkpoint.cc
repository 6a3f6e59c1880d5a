// Snapshots of a runner's state, and the prompt node's way in and out of
// them: a resumed run hands the interrupted node its saved conversation, and
// a node under a checkpoint hands out its conversation after every tool-loop
// iteration.
#include "engine/prompt.h"
#include "engine/internal/runner.h"
#include "llm/message_json.h"

namespace norvale::engine {

runstate::Snapshot Runner::buildSnapshot(const std::set<std::string>& visited,
                                         const std::deque<std::string>& frontier) const {
  runstate::Snapshot s;
  s.RunID = run_id_;
  s.Timestamp = runstate::LocalTime::Now();
  s.BundleVersion = shared_->b.Manifest.BundleVersion;
  s.FlowRef = shared_->b.Manifest.Entry;
  s.Inputs = exec_ctx_.Inputs();
  s.NodeOutputs = exec_ctx_.AllNodeOutputs();
  s.Visited.assign(visited.begin(), visited.end());  // a set: already sorted
  s.Frontier.assign(frontier.begin(), frontier.end());
  return s;
}

Result<Value> Runner::executePrompt(const RunContext& ctx, const NodeCall& call) {
  std::optional<engine::LoopState> saved;
  if (pending_loop_seed_ && pending_loop_seed_->NodeName == call.name) {
    runstate::NodeSnapshot seed = *std::exchange(pending_loop_seed_, std::nullopt);
    engine::LoopState state{.Messages = {}, .Iteration = seed.Iteration};
    if (!seed.Messages.empty()) {
      Result<std::vector<llm::Message>> messages = llm::DecodeMessagesJSON(seed.Messages);
      if (!messages) return FailWrap("resuming the tool loop", std::move(messages.error()));
      state.Messages = *std::move(messages);
    }
    saved = std::move(state);
  }

  engine::LoopCheckpoint checkpoint;
  if (mid_loop_checkpoint_) {
    checkpoint = [this](const std::string& node_name, const std::string& node_type,
                        const std::vector<llm::Message>& messages,
                        int64_t iteration) -> Result<void> {
      return mid_loop_checkpoint_(runstate::NodeSnapshot{
          .NodeName = node_name,
          .NodeType = node_type,
          .Messages = messages.empty() ? std::string() : llm::EncodeMessages(messages),
          .Iteration = iteration});
    };
  }
  return engine::ExecutePrompt(ctx, call.node_dir, exec_ctx_, provider(), &registry(),
                               saved ? &*saved : nullptr, call.node, checkpoint);
}

}  // namespace norvale::engine

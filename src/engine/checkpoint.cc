// Snapshots of a runner's state, and the prompt node's way in and out of
// them: a resumed run hands the interrupted node its saved conversation, and
// a node under a checkpoint hands out its conversation after every tool-loop
// iteration.
#include "engine/runner.h"
#include "llm/message_json.h"
#include "llm/prompt.h"

namespace norvale::engine {

exec::Snapshot Runner::buildSnapshot(const std::set<std::string>& visited,
                                     const std::deque<std::string>& frontier) const {
  exec::Snapshot s;
  s.RunID = run_id_;
  s.Timestamp = exec::LocalTime::Now();
  s.BundleVersion = shared_->b.Manifest.BundleVersion;
  s.FlowRef = shared_->b.Manifest.Entry;
  s.Inputs = exec_ctx_.Inputs();
  s.NodeOutputs = exec_ctx_.AllNodeOutputs();
  s.Visited.assign(visited.begin(), visited.end());  // a set: already sorted
  s.Frontier.assign(frontier.begin(), frontier.end());
  return s;
}

Result<Value> Runner::executePrompt(const RunContext& ctx, const NodeCall& call) {
  std::optional<llm::LoopState> saved;
  if (pending_loop_seed_ && pending_loop_seed_->NodeName == call.name) {
    exec::NodeSnapshot seed = *std::exchange(pending_loop_seed_, std::nullopt);
    llm::LoopState state{.Messages = {}, .Iteration = seed.Iteration};
    if (!seed.Messages.empty()) {
      Result<std::vector<llm::Message>> messages = llm::DecodeMessagesJSON(seed.Messages);
      if (!messages) return FailWrap("resuming the tool loop", std::move(messages.error()));
      state.Messages = *std::move(messages);
    }
    saved = std::move(state);
  }

  llm::LoopCheckpoint checkpoint;
  if (mid_loop_checkpoint_) {
    checkpoint = [this](const std::string& node_name, const std::string& node_type,
                        const std::vector<llm::Message>& messages,
                        int64_t iteration) -> Result<void> {
      return mid_loop_checkpoint_(exec::NodeSnapshot{
          .NodeName = node_name,
          .NodeType = node_type,
          .Messages = messages.empty() ? std::string() : llm::EncodeMessages(messages),
          .Iteration = iteration});
    };
  }
  return llm::ExecutePrompt(ctx, call.node_dir, exec_ctx_, provider(), &registry(),
                            saved ? &*saved : nullptr, call.node, checkpoint);
}

}  // namespace norvale::engine

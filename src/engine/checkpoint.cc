// Snapshots of a runner's state, and the prompt node's way in and out of
// them: a resumed run hands the interrupted node its saved conversation, and
// a node under a checkpoint hands out its conversation after every tool-loop
// iteration. Also the keys under which map and loop items are journaled.
#include "engine/internal/runner.h"
#include "engine/prompt.h"
#include "llm/message_json.h"
#include "runstate/item_journal.h"

namespace norvale::engine {

runstate::Snapshot Runner::BuildSnapshot(const std::set<std::string>& visited,
                                         const std::deque<std::string>& frontier) const {
  runstate::Snapshot s;
  s.run_id = run_id_;
  s.timestamp = runstate::LocalTime::Now();
  s.bundle_version = shared_->b.manifest.bundle_version;
  s.flow_ref = shared_->b.manifest.entry;
  s.inputs = exec_ctx_.Inputs();
  s.node_outputs = exec_ctx_.AllNodeOutputs();
  s.visited.assign(visited.begin(), visited.end());  // a set: already sorted
  s.frontier.assign(frontier.begin(), frontier.end());
  return s;
}

Runner::ItemScope::ItemScope(Runner& r, std::string_view node, size_t index)
    : r_(r), size_(r.scope_.size()) {
  r.scope_.append(node).append("[").append(std::to_string(index)).append("]/");
}

ItemRecords Runner::ItemsOf(const NodeCall& call, std::string_view as, std::string_view do_node,
                            const Value& items) const {
  if (shared_->journal == nullptr) return {};
  // Everything that decides what an item of this execution produces,
  // besides the node outputs the run's snapshot restores: the run, where
  // the node runs, the node and the definition its items run.
  std::string execution;
  auto add = [&execution](std::string_view part) { execution.append(part).push_back('\0'); };
  add(shared_->run_id);
  add(scope_);
  add(call.name);
  add(as);
  add(do_node);
  if (auto ref = flow_.nodes.find(do_node); ref != flow_.nodes.end()) add(ref->second);
  Result<std::string> key = runstate::ItemJournal::Key(execution, items);
  if (!key) return {};
  return ItemRecords(shared_->journal, *std::move(key));
}

std::optional<Value> ItemRecords::Finished(size_t index) const {
  if (journal_ == nullptr) return std::nullopt;
  return journal_->Find(key_, index);
}

Result<void> ItemRecords::Record(size_t index, const Value& output) const {
  if (journal_ == nullptr) return {};
  return journal_->Append(key_, index, output);
}

Result<Value> Runner::ExecutePrompt(const RunContext& ctx, const NodeCall& call) {
  std::optional<engine::LoopState> saved;
  if (pending_loop_seed_ && pending_loop_seed_->node_name == call.name) {
    runstate::NodeSnapshot seed = *std::exchange(pending_loop_seed_, std::nullopt);
    engine::LoopState state{.messages = {}, .iteration = seed.iteration};
    if (!seed.messages.empty()) {
      Result<std::vector<llm::Message>> messages = llm::DecodeMessagesJSON(seed.messages);
      if (!messages) return FailWrap("resuming the tool loop", std::move(messages.error()));
      state.messages = *std::move(messages);
    }
    saved = std::move(state);
  }

  engine::LoopCheckpoint checkpoint;
  if (mid_loop_checkpoint_) {
    checkpoint = [this](const std::string& node_name, const std::string& node_type,
                        const std::vector<llm::Message>& messages,
                        int64_t iteration) -> Result<void> {
      return mid_loop_checkpoint_(runstate::NodeSnapshot{
          .node_name = node_name,
          .node_type = node_type,
          .messages = messages.empty() ? std::string() : llm::EncodeMessages(messages),
          .iteration = iteration});
    };
  }
  return engine::ExecutePrompt(ctx, call.inputs, exec_ctx_, Provider(), &Registry(),
                               saved ? &*saved : nullptr, call.node, checkpoint,
                               shared_->output_check);
}

}  // namespace norvale::engine

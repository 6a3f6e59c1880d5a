/*
 * Implements the shared state of one flow run. Each accessor takes the lock for a single map or
 * string operation and hands out copies, so no reference into guarded data leaves the class. Two
 * calls in a row are not atomic together.
 */
#include "exec/state.h"

#include <utility>
#include <vector>

namespace norvale::exec {

ExecutionContext::ExecutionContext(Object inputs)
    : inputs_(std::make_shared<const Object>(std::move(inputs))) {}

ExecutionContext::ExecutionContext(std::shared_ptr<const Object> inputs, ValueMap node_outputs)
    : inputs_(std::move(inputs)), node_outputs_(std::move(node_outputs)) {}

ExecutionContext::ExecutionContext(ExecutionContext&& other) noexcept {
  WriterLock lock(other.mu_);
  // Only the source is locked, since no other task can know the object still being constructed.
  inputs_ = other.inputs_;
  // inputs_ was copied above and not moved, so Inputs() on the source still has an object to
  // dereference.
  node_outputs_ = std::move(other.node_outputs_);
  current_node_ = std::move(other.current_node_);
  iter_vars_ = std::move(other.iter_vars_);
}

void ExecutionContext::SetNodeOutput(std::string name, Value value) {
  WriterLock lock(mu_);
  node_outputs_.insert_or_assign(std::move(name), std::move(value));
}

std::optional<Value> ExecutionContext::NodeOutput(std::string_view name) const {
  ReaderLock lock(mu_);
  auto it = node_outputs_.find(name);
  if (it == node_outputs_.end()) return std::nullopt;
  // The copy is made before the lock is released, so a later replacement cannot affect it.
  return it->second;
}

void ExecutionContext::SetCurrentNode(std::string name) {
  WriterLock lock(mu_);
  current_node_ = std::move(name);
}

std::string ExecutionContext::CurrentNode() const {
  ReaderLock lock(mu_);
  return current_node_;
}

void ExecutionContext::SetIterVar(std::string name, Value value) {
  WriterLock lock(mu_);
  iter_vars_.insert_or_assign(std::move(name), std::move(value));
}

void ExecutionContext::ClearIterVar(std::string_view name) {
  WriterLock lock(mu_);
  auto it = iter_vars_.find(name);
  if (it != iter_vars_.end()) iter_vars_.erase(it);
}

std::optional<Value> ExecutionContext::IterVar(std::string_view name) const {
  ReaderLock lock(mu_);
  auto it = iter_vars_.find(name);
  if (it == iter_vars_.end()) return std::nullopt;
  return it->second;
}

Object ExecutionContext::AllNodeOutputs() const {
  std::vector<Object::Entry> entries;
  {
    ReaderLock lock(mu_);
    entries.assign(node_outputs_.begin(), node_outputs_.end());
  }
  // Builds the object after the lock is released, which keeps writers waiting only for the copy.
  return Object::FromEntries(std::move(entries));
}

ExecutionContext ExecutionContext::Clone() const {
  ValueMap outputs;
  {
    ReaderLock lock(mu_);
    outputs = node_outputs_;
  }
  return ExecutionContext(inputs_, std::move(outputs));
}

}  // namespace norvale::exec

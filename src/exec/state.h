// ExecutionContext: the flow inputs, the node outputs, the node now running and
// the iteration variables shared by the nodes of one flow execution.
// Thread-safe: a reader-writer lock guards everything but the inputs, which
// never change after construction. Stored values are never modified; Clone()
// gives a parallel branch or a concurrent map item a context of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/value.h"

namespace norvale::exec {

class ExecutionContext {
 public:
  // A context over a shallow copy of `inputs` (the values stay shared), with
  // no node outputs, an empty current node and no iteration variables.
  explicit ExecutionContext(Object inputs = {});

  // Moving takes the source's lock; the source is left without outputs and
  // must not be shared while it moves. Copies go through Clone().
  ExecutionContext(ExecutionContext&& other) noexcept;
  ExecutionContext(const ExecutionContext&) = delete;
  ExecutionContext& operator=(const ExecutionContext&) = delete;
  ExecutionContext& operator=(ExecutionContext&&) = delete;

  // Stores `value` as the output of node `name`, replacing an earlier one.
  void SetNodeOutput(std::string name, Value value);
  // The stored output, or nullopt when the node has not run here.
  std::optional<Value> NodeOutput(std::string_view name) const;

  void SetCurrentNode(std::string name);
  std::string CurrentNode() const;

  // Binds `name` to `value`, replacing an earlier binding.
  void SetIterVar(std::string name, Value value);
  // Removes the binding; a name that is not bound is ignored.
  void ClearIterVar(std::string_view name);
  // The bound value, or nullopt.
  std::optional<Value> IterVar(std::string_view name) const;

  // A new object with every node output (the values are shared).
  Object AllNodeOutputs() const;

  // The flow inputs. Needs no lock: they are written only at construction.
  const Object& Inputs() const { return *inputs_; }

  // A context sharing these inputs, with a shallow copy of the node outputs,
  // an empty current node and no iteration variables. Later writes to either
  // context never reach the other.
  ExecutionContext Clone() const;

 private:
  using ValueMap = std::map<std::string, Value, std::less<>>;

  ExecutionContext(std::shared_ptr<const Object> inputs, ValueMap node_outputs);

  mutable SharedMutex mu_;
  std::shared_ptr<const Object> inputs_;
  ValueMap node_outputs_ GUARDED_BY(mu_);
  std::string current_node_ GUARDED_BY(mu_);
  ValueMap iter_vars_ GUARDED_BY(mu_);
};

}  // namespace norvale::exec

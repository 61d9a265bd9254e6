// Where a JSON-RPC handler sends its answer. A channel is shared
// (std::shared_ptr) by its transport; handlers hold it weakly and lock it
// for each send, so a requester that has gone is noticed.
#ifndef FRAMEWORK_JSONRPC_JSON_RPC_CHANNEL_H
#define FRAMEWORK_JSONRPC_JSON_RPC_CHANNEL_H

#include <mutex>
#include <string>

#include "framework/jsonrpc/json_rpc.h"

class JSON_RPC_Channel {
 public:
  virtual ~JSON_RPC_Channel() = default;

  // Sends one message; 0 on success, -1 (logged) on failure. Thread-safe.
  virtual int send(const JSON_RPC_Object& object) = 0;

  // Sends the error (id, code, message, data); an empty message is the
  // code's default text. As send().
  int send_error(const json::Value& id, int code, const std::string& message = std::string(),
                 const json::Value& data = json::Value());

  // How many messages were sent.
  int sent() const;

 protected:
  void count_sent_i();

 private:
  mutable std::mutex count_mutex_;
  int sent_ = 0;
};

// A channel writing each message as one line of compact JSON to a file
// descriptor (the servant's stdout).
class JSON_RPC_Stream_Channel : public JSON_RPC_Channel {
 public:
  explicit JSON_RPC_Stream_Channel(int fd) : fd_(fd) {}
  int send(const JSON_RPC_Object& object) override;

 private:
  std::mutex mutex_;
  int fd_;
};

#endif

/*
 * Sends JSON-RPC messages and counts the ones that went out. The stream channel writes each
 * message as one line of compact JSON, whose strings carry newlines only as escapes, to a file
 * descriptor.
 */
#include "framework/jsonrpc/json_rpc_channel.h"

#include <unistd.h>

#include <cerrno>

#include <ace/Log_Msg.h>

int JSON_RPC_Channel::send_error(const json::Value& id, int code, const std::string& message,
                                 const json::Value& data) {
  return send(JSON_RPC_Error(id, code, message, data));
}

int JSON_RPC_Channel::sent() const {
  std::lock_guard<std::mutex> guard(count_mutex_);
  return sent_;
}

void JSON_RPC_Channel::count_sent_i() {
  std::lock_guard<std::mutex> guard(count_mutex_);
  ++sent_;
}

int JSON_RPC_Stream_Channel::send(const JSON_RPC_Object& object) {
  std::string line = json::dump(object.dump()) + "\n";
  // Held for the whole write loop so that lines from concurrent senders never interleave.
  std::lock_guard<std::mutex> guard(mutex_);
  // Loops over partial writes and retries on EINTR; a zero or failed write logs errno's text and
  // returns -1 without counting.
  for (size_t done = 0; done < line.size();) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ACE_ERROR((LM_ERROR, "Failed to send JSON-RPC message: %m\n"));
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  count_sent_i();
  return 0;
}

// The request header that carries the host's access key to the backup
// daemon, by its header id and by name.
#ifndef FRAMEWORK_AGENT_ACCESS_KEY_HEADER_H
#define FRAMEWORK_AGENT_ACCESS_KEY_HEADER_H

enum HTTP_Header_ID { HTTP_HEAD_X_ACCESS_KEY = 48 };

// The name of the header with id `id` ("X-Access-Key" for
// HTTP_HEAD_X_ACCESS_KEY); null for an id without a name.
inline const char* http_header_name(int id) {
  return id == HTTP_HEAD_X_ACCESS_KEY ? "X-Access-Key" : nullptr;
}

#endif

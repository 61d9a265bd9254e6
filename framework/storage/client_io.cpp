/*
 * Failure bookkeeping of a connection: set_error records and logs a failure, and reset_error_i
 * clears it before a new object.
 */
#include "framework/storage/client_io.h"

#include <ace/Log_Msg.h>

void Client_IO::set_error(const std::string& text) {
  error_ = text;
  failed_ = true;
  ACE_ERROR((LM_ERROR, "Backup pool: %s\n", text.c_str()));
}

void Client_IO::reset_error_i() {
  error_.clear();
  failed_ = false;
}

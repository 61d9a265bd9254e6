// Compression of one image record. Keeps its compression contexts between
// records, so one codec per writer or reader thread; not thread-safe.
// A record is stored compressed only when that makes it smaller.
#ifndef FRAMEWORK_STORAGE_RECORD_CODEC_H
#define FRAMEWORK_STORAGE_RECORD_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Record_Codec {
 public:
  // How a record's payload is stored (the values of Compression_Method).
  enum Stored_Method { STORED_NONE = 0, STORED_ZSTD = 1, STORED_LZO = 2 };

  Record_Codec();
  ~Record_Codec();
  Record_Codec(const Record_Codec&) = delete;
  Record_Codec& operator=(const Record_Codec&) = delete;

  // Chooses the method for later records from a Compression_Method and a
  // level (0: the method's default). false for an unknown method.
  bool set_method(int compression_method, int level);

  // Compresses `length` bytes; `out` points at the payload to store (the
  // input itself when compression does not pay) and `method` says how it
  // is stored. The output stays valid until the next call.
  bool compress(const char* data, std::size_t length, const char*& out, std::size_t& out_length,
                int& method);

  // Restores exactly `length` bytes from a stored payload into `out`.
  // false, with `error` set, when the payload does not decode to that.
  bool decompress(int method, const char* payload, std::size_t stored_length, char* out,
                  std::size_t length, std::string& error);

  // The largest stored payload a record of `length` bytes can have.
  static std::size_t stored_bound(std::size_t length);

 private:
  int method_ = STORED_NONE;
  int level_ = 0;
  void* cctx_ = nullptr;  // ZSTD_CCtx
  void* dctx_ = nullptr;  // ZSTD_DCtx
  std::vector<unsigned char> lzo_work_;
  std::vector<char> buffer_;
};

#endif

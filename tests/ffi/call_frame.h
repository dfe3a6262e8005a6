// Builds XLA_FFI_CallFrames for any binding, as an XLA host would, and calls
// handlers with them through a stand-in of the host's API table (errors,
// stream, device ordinal). Used by every operator's tests, the benchmarks and
// the demo.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "xla/ffi/api/c_api.h"

namespace volta::test {

struct Outcome {
  int status = 0;  // 0 when the handler returned no error
  std::string message;
};

struct Metadata {
  bool returned_null = false;
  int api_major = -1;
  int api_minor = -1;
  uint32_t traits = 0;
};

class CallFrame {
 public:
  CallFrame();
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  CallFrame& Arg(XLA_FFI_DataType dtype, void* data, std::vector<int64_t> dims);
  CallFrame& Ret(XLA_FFI_DataType dtype, void* data, std::vector<int64_t> dims);

  // Scalar attributes, placed in the frame in the order they are added: an
  // XLA host sorts them by name, and so must a test that wants a valid frame.
  CallFrame& Attr(std::string name, float value);
  CallFrame& Attr(std::string name, double value);
  CallFrame& Attr(std::string name, int64_t value);
  CallFrame& AttrS32(std::string name, int32_t value);

  CallFrame& Stage(XLA_FFI_ExecutionStage stage);
  CallFrame& Stream(void* stream);
  CallFrame& DeviceOrdinal(int ordinal);
  // The host cannot give the stream / the device ordinal: its fetch returns an
  // error with this message.
  CallFrame& StreamFails(std::string message);
  CallFrame& DeviceOrdinalFails(std::string message);
  CallFrame& StructSize(size_t size);

  // The frame as a host would pass it; valid while this object lives.
  XLA_FFI_CallFrame* Frame();

  Outcome Call(XLA_FFI_Handler* handler);
  // Calls the handler with the metadata extension as the frame's first
  // extension, the way a host asks for the API version and traits.
  Metadata QueryMetadata(XLA_FFI_Handler* handler);

 private:
  struct Context {
    void* stream = nullptr;
    int ordinal = 0;
    std::optional<std::string> stream_error;
    std::optional<std::string> ordinal_error;
  };
  struct Buffer {
    XLA_FFI_Buffer buffer;
    std::vector<int64_t> dims;
  };
  struct Scalar {
    XLA_FFI_ByteSpan name_span;
    std::string name;
    XLA_FFI_Scalar scalar;
    alignas(8) unsigned char value[8];
  };

  CallFrame& AddScalar(std::string name, XLA_FFI_DataType dtype,
                       const void* value, size_t size);

  Context context_;
  std::deque<Buffer> args_;
  std::deque<Buffer> rets_;
  std::deque<Scalar> attrs_;
  std::vector<XLA_FFI_ArgType> arg_types_;
  std::vector<void*> arg_ptrs_;
  std::vector<XLA_FFI_RetType> ret_types_;
  std::vector<void*> ret_ptrs_;
  std::vector<XLA_FFI_AttrType> attr_types_;
  std::vector<XLA_FFI_ByteSpan*> attr_names_;
  std::vector<void*> attr_ptrs_;
  XLA_FFI_ExecutionStage stage_ = XLA_FFI_ExecutionStage_EXECUTE;
  size_t struct_size_ = XLA_FFI_CallFrame_STRUCT_SIZE;
  XLA_FFI_CallFrame frame_{};
};

// Errors the host stand-in has created and not yet destroyed (a handler must
// hand every error it creates to the host, which owns it).
int LiveHostErrors();

}  // namespace volta::test

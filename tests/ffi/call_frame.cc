/*
 * Stands in for an XLA host in tests. CallFrame collects buffers, scalar attributes, a stage and a
 * fake execution context through chained setters. Frame() then lays them out as an
 * XLA_FFI_CallFrame whose api table comes from HostApi and whose ctx points at the object's own
 * Context. The table's error functions allocate HostError objects and count them in live_errors,
 * and the stream and ordinal fetches read the Context back through ctx. Call and QueryMetadata run
 * a handler on a freshly built frame, turn any returned error into a plain value and destroy it,
 * so a test can check that LiveHostErrors returns to its starting count.
 */
#include "tests/ffi/call_frame.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace volta::test {
namespace {

// The concrete object behind each XLA_FFI_Error handed out here; GetMessage, DestroyError and Call
// cast the opaque pointer back to this type, so they work only on errors made by CreateError.
struct HostError {
  XLA_FFI_Error_Code code;
  std::string message;
};

// Count of HostErrors created minus those destroyed; it is atomic so that creates and destroys
// from different threads keep an exact count.
std::atomic<int> live_errors{0};

// A null message is stored as an empty string.
XLA_FFI_Error* CreateError(XLA_FFI_Error_Create_Args* args) {
  ++live_errors;
  // The handler frees its message as soon as this returns: keep a copy.
  return reinterpret_cast<XLA_FFI_Error*>(
      new HostError{args->errc, args->message ? args->message : ""});
}

// The returned pointer stays valid only until DestroyError deletes the HostError.
void GetMessage(XLA_FFI_Error_GetMessage_Args* args) {
  args->message = reinterpret_cast<HostError*>(args->error)->message.c_str();
}

void DestroyError(XLA_FFI_Error_Destroy_Args* args) {
  --live_errors;
  delete reinterpret_cast<HostError*>(args->error);
}

// Builds an INTERNAL error through the same path a handler uses, so host-side failures are counted
// in live_errors like any other.
XLA_FFI_Error* MakeError(const std::string& message) {
  XLA_FFI_Error_Create_Args args{XLA_FFI_Error_Create_Args_STRUCT_SIZE, nullptr,
                                 message.c_str(), XLA_FFI_Error_Code_INTERNAL};
  return CreateError(&args);
}

// When StreamFails was set, this returns an error and leaves args->stream unwritten; the ordinal
// fetch below follows the same rule.
template <typename Context>
XLA_FFI_Error* GetStream(XLA_FFI_Stream_Get_Args* args) {
  auto* ctx = reinterpret_cast<Context*>(args->ctx);
  if (ctx->stream_error) return MakeError(*ctx->stream_error);
  args->stream = ctx->stream;
  return nullptr;
}

template <typename Context>
XLA_FFI_Error* GetDeviceOrdinal(XLA_FFI_DeviceOrdinal_Get_Args* args) {
  auto* ctx = reinterpret_cast<Context*>(args->ctx);
  if (ctx->ordinal_error) return MakeError(*ctx->ordinal_error);
  args->device_ordinal = ctx->ordinal;
  return nullptr;
}

// One table per Context type, built once on first use and never changed, so every frame shares its
// address; entries not set here stay null from the value-initialization.
template <typename Context>
const XLA_FFI_Api* HostApi() {
  static const XLA_FFI_Api api = [] {
    XLA_FFI_Api a{};
    a.struct_size = XLA_FFI_Api_STRUCT_SIZE;
    a.api_version = {XLA_FFI_Api_Version_STRUCT_SIZE, nullptr,
                     XLA_FFI_API_MAJOR, XLA_FFI_API_MINOR};
    a.XLA_FFI_Error_Create = CreateError;
    a.XLA_FFI_Error_GetMessage = GetMessage;
    a.XLA_FFI_Error_Destroy = DestroyError;
    a.XLA_FFI_Stream_Get = GetStream<Context>;
    a.XLA_FFI_DeviceOrdinal_Get = GetDeviceOrdinal<Context>;
    return a;
  }();
  return &api;
}

}  // namespace

int LiveHostErrors() { return live_errors.load(); }

CallFrame::CallFrame() = default;

CallFrame& CallFrame::Arg(XLA_FFI_DataType dtype, void* data,
                          std::vector<int64_t> dims) {
  // Buffers live in a deque so emplace_back never moves earlier elements, which arg_ptrs_ points
  // at; dims is moved in before b.buffer takes dims.data(), so the rank and pointer describe the
  // stored vector.
  Buffer& b = args_.emplace_back();
  b.dims = std::move(dims);
  b.buffer = {XLA_FFI_Buffer_STRUCT_SIZE, nullptr, dtype, data,
              static_cast<int64_t>(b.dims.size()), b.dims.data()};
  arg_types_.push_back(XLA_FFI_ArgType_BUFFER);
  arg_ptrs_.push_back(&b.buffer);
  return *this;
}

CallFrame& CallFrame::Ret(XLA_FFI_DataType dtype, void* data,
                          std::vector<int64_t> dims) {
  Buffer& b = rets_.emplace_back();
  b.dims = std::move(dims);
  b.buffer = {XLA_FFI_Buffer_STRUCT_SIZE, nullptr, dtype, data,
              static_cast<int64_t>(b.dims.size()), b.dims.data()};
  ret_types_.push_back(XLA_FFI_RetType_BUFFER);
  ret_ptrs_.push_back(&b.buffer);
  return *this;
}

// value is copied into the Scalar's 8-byte aligned array, so size must be at most 8; the Attr
// overloads pass 4 or 8.
CallFrame& CallFrame::AddScalar(std::string name, XLA_FFI_DataType dtype,
                                const void* value, size_t size) {
  Scalar& s = attrs_.emplace_back();
  s.name = std::move(name);
  // Taken after the move, so the span points at the string stored in the deque element, which
  // stays in place as more attributes are added.
  s.name_span = {s.name.data(), s.name.size()};
  std::memcpy(s.value, value, size);
  s.scalar = {dtype, s.value};
  attr_types_.push_back(XLA_FFI_AttrType_SCALAR);
  attr_names_.push_back(&s.name_span);
  attr_ptrs_.push_back(&s.scalar);
  return *this;
}

CallFrame& CallFrame::Attr(std::string name, float value) {
  return AddScalar(std::move(name), XLA_FFI_DataType_F32, &value, sizeof value);
}
CallFrame& CallFrame::Attr(std::string name, double value) {
  return AddScalar(std::move(name), XLA_FFI_DataType_F64, &value, sizeof value);
}
CallFrame& CallFrame::Attr(std::string name, int64_t value) {
  return AddScalar(std::move(name), XLA_FFI_DataType_S64, &value, sizeof value);
}
CallFrame& CallFrame::AttrS32(std::string name, int32_t value) {
  return AddScalar(std::move(name), XLA_FFI_DataType_S32, &value, sizeof value);
}

CallFrame& CallFrame::Stage(XLA_FFI_ExecutionStage stage) {
  stage_ = stage;
  return *this;
}
CallFrame& CallFrame::Stream(void* stream) {
  context_.stream = stream;
  return *this;
}
CallFrame& CallFrame::DeviceOrdinal(int ordinal) {
  context_.ordinal = ordinal;
  return *this;
}
CallFrame& CallFrame::StreamFails(std::string message) {
  context_.stream_error = std::move(message);
  return *this;
}
CallFrame& CallFrame::DeviceOrdinalFails(std::string message) {
  context_.ordinal_error = std::move(message);
  return *this;
}
CallFrame& CallFrame::StructSize(size_t size) {
  struct_size_ = size;
  return *this;
}

// Rebuilds the whole frame from current state on each call, so setters used after an earlier
// Frame() take effect. Counts and array pointers are read now, so a returned frame stays
// consistent only until the next Arg, Ret or Attr, whose push_back may reallocate those arrays.
XLA_FFI_CallFrame* CallFrame::Frame() {
  // Clearing first drops any extension_start or other field left from a previous use.
  frame_ = {};
  frame_.struct_size = struct_size_;
  frame_.api = HostApi<Context>();
  frame_.ctx = reinterpret_cast<XLA_FFI_ExecutionContext*>(&context_);
  frame_.stage = stage_;
  frame_.args = {XLA_FFI_Args_STRUCT_SIZE, nullptr,
                 static_cast<int64_t>(arg_ptrs_.size()), arg_types_.data(),
                 arg_ptrs_.data()};
  frame_.rets = {XLA_FFI_Rets_STRUCT_SIZE, nullptr,
                 static_cast<int64_t>(ret_ptrs_.size()), ret_types_.data(),
                 ret_ptrs_.data()};
  frame_.attrs = {XLA_FFI_Attrs_STRUCT_SIZE, nullptr,
                  static_cast<int64_t>(attr_ptrs_.size()), attr_types_.data(),
                  attr_names_.data(), attr_ptrs_.data()};
  return &frame_;
}

// A null return gives status 0 and an empty message. Otherwise the code becomes the status and the
// message is copied before the error is destroyed, so live_errors drops back.
Outcome CallFrame::Call(XLA_FFI_Handler* handler) {
  XLA_FFI_Error* error = handler(Frame());
  if (error == nullptr) return {};
  auto* host_error = reinterpret_cast<HostError*>(error);
  Outcome outcome{static_cast<int>(host_error->code), host_error->message};
  XLA_FFI_Error_Destroy_Args args{XLA_FFI_Error_Destroy_Args_STRUCT_SIZE,
                                  nullptr, error};
  DestroyError(&args);
  return outcome;
}

Metadata CallFrame::QueryMetadata(XLA_FFI_Handler* handler) {
  XLA_FFI_Metadata metadata{};
  metadata.struct_size = XLA_FFI_Metadata_STRUCT_SIZE;
  metadata.api_version.struct_size = XLA_FFI_Api_Version_STRUCT_SIZE;
  XLA_FFI_Metadata_Extension extension{};
  extension.extension_base = {XLA_FFI_Metadata_Extension_STRUCT_SIZE,
                              XLA_FFI_Extension_Metadata, nullptr};
  extension.metadata = &metadata;
  XLA_FFI_CallFrame* frame = Frame();
  // The extension lives on this stack frame, so the pointer is cleared after the call to keep
  // frame_ from pointing at it once this returns.
  frame->extension_start = &extension.extension_base;
  XLA_FFI_Error* error = handler(frame);
  frame->extension_start = nullptr;
  Metadata result;
  // Any returned error is destroyed without reading its message; only whether one came back is
  // reported.
  result.returned_null = error == nullptr;
  if (error != nullptr) {
    XLA_FFI_Error_Destroy_Args args{XLA_FFI_Error_Destroy_Args_STRUCT_SIZE,
                                    nullptr, error};
    DestroyError(&args);
  }
  // metadata starts zeroed, so a handler that does not fill it reports version 0.0 and traits 0
  // rather than the Metadata defaults of -1.
  result.api_major = metadata.api_version.major_version;
  result.api_minor = metadata.api_version.minor_version;
  result.traits = metadata.traits;
  return result;
}

}  // namespace volta::test

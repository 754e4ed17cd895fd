// The add-on's face to Node.js: registers the module "tamsel" when the
// library is loaded and publishes `aggregate(path, maxStringLength, format,
// verbose)`, which answers the JSON totals or a failure message as a string.
// Everything runs synchronously on the calling JavaScript thread.
#include <nan.h>
#include <node.h>

#include <string>

#include "tamsel/src/worker/heap_snapshot/aggregate_snapshot_file.h"

namespace tamsel {
namespace {

v8::Local<v8::String> AnswerText(const std::string& text) {
  v8::Local<v8::String> out;
  if (Nan::New(text).ToLocal(&out)) return out;
  return Nan::New("tamsel: the answer is longer than the longest JavaScript string").ToLocalChecked();
}

// Checks one argument's type; on a mismatch sets the answer and returns false.
bool ExpectArgument(Nan::NAN_METHOD_ARGS_TYPE info, int position, bool ok, const char* name, const char* kind) {
  if (ok) return true;
  info.GetReturnValue().Set(AnswerText(std::string("tamsel: aggregate: argument ") + std::to_string(position + 1) +
                                       " (" + name + ") should be " + kind));
  return false;
}

NAN_METHOD(AggregateCallback) {
  if (!ExpectArgument(info, 0, info[0]->IsString(), "path", "a string") ||
      !ExpectArgument(info, 1, info[1]->IsNumber(), "maxStringLength", "a number") ||
      !ExpectArgument(info, 2, info[2]->IsNumber(), "format", "a number") ||
      !ExpectArgument(info, 3, info[3]->IsBoolean(), "verbose", "a boolean")) {
    return;
  }
  Nan::Utf8String path(info[0]);
  uint32_t maxStringLength = Nan::To<uint32_t>(info[1]).FromMaybe(0);
  uint32_t format = Nan::To<uint32_t>(info[2]).FromMaybe(0);
  bool verbose = Nan::To<bool>(info[3]).FromMaybe(false);
  AggregateResult result = AggregateSnapshotFile(*path != nullptr ? *path : "", maxStringLength, format, verbose);
  info.GetReturnValue().Set(AnswerText(result.failed ? result.message : *result.json));
}

void InitModule(v8::Local<v8::Object> exports, v8::Local<v8::Value>, void*) {
  Nan::HandleScope scope;
  v8::Local<v8::Function> aggregate = Nan::GetFunction(Nan::New<v8::FunctionTemplate>(AggregateCallback)).ToLocalChecked();
  Nan::Set(exports, Nan::New("aggregate").ToLocalChecked(), aggregate);
}

// The module record: an ordinary add-on (no flags), built for the module
// version of the headers it is compiled against.
node::node_module kModuleRecord = {
    NODE_MODULE_VERSION, 0, nullptr, "src/binding", InitModule, nullptr, "tamsel", nullptr, nullptr,
};

void RegisterModule() { node_module_register(&kModuleRecord); }

}  // namespace
}  // namespace tamsel

// Placed in the C runtime's table of load-time initializers, so the runtime
// registers the module while the host loads the library.
extern "C" {
__attribute__((used, visibility("default"), section(".init_array"))) void (*_register_tamsel_)() =
    tamsel::RegisterModule;
}

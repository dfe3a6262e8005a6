// The demo's sections: each operator's file registers one, and the demo runs
// them in name order.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "tests/ffi/call_frame.h"

namespace volta::demo {

inline std::map<std::string, std::function<void()>>& Sections() {
  static std::map<std::string, std::function<void()>> sections;
  return sections;
}

struct Section {
  Section(std::string name, std::function<void()> run) {
    Sections().emplace(std::move(name), std::move(run));
  }
};

inline void Show(const char* what, const test::Outcome& o) {
  std::printf("%s -> status %d%s%s\n", what, o.status,
              o.message.empty() ? "" : ": ", o.message.c_str());
}

}  // namespace volta::demo

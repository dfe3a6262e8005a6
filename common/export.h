#pragma once

// Symbols the libraries export: handlers, implementation functions and kernel
// host functions. Everything else is built with hidden visibility.
#define VOLTA_EXPORT __attribute__((visibility("default")))

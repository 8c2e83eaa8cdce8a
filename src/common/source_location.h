#pragma once

namespace unitscope {

// The place of a call, as std::source_location gives it. libstdc++ 12 offers that type only to
// compilers with __builtin_source_location, which clang 14 (the fuzz build) lacks; the two
// builtins used here are known to both compilers and, in a default argument, likewise name the
// caller's place, also through nested default arguments.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(FromSourceRoot(file), line);
  }

  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}

  // The build maps the source folder away (-fmacro-prefix-map), so that callers read
  // "src/server/server.cpp" on every machine; a compiler launcher such as ccache may still hand
  // the compiler a path relative to the build folder ("../src/..."), whose leading steps go too.
  static constexpr const char* FromSourceRoot(const char* file) noexcept {
    for (;;) {
      if (file[0] == '.' && file[1] == '/') {
        file += 2;
      } else if (file[0] == '.' && file[1] == '.' && file[2] == '/') {
        file += 3;
      } else {
        return file;
      }
    }
  }

  const char* file_ = "";
  unsigned line_ = 0;
};

}  // namespace unitscope

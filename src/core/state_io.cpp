// The state store's file work that is the same on every platform; the
// system calls are in state_io_posix.cpp and state_io_windows.cpp.
#include "state_io.h"

#include "paths.h"
#include "state_io_native.h"

namespace state::io {

Failure keep_aside(const std::string& file, const std::string& dir, std::string_view prefix,
                   std::string_view stamp) {
    if (native::already_kept(file, dir, prefix)) return std::nullopt;
    for (int n = 1; n <= 1000; ++n) {
        std::string name = std::string(prefix).append(stamp);
        if (n > 1) name += "-" + std::to_string(n);
        name += ".json";
        std::string failure;
        switch (native::keep_one(file, paths::join(dir, name, paths::native), failure)) {
            case native::Keep::kept:
                return std::nullopt;
            case native::Keep::name_taken:
                continue;
            case native::Keep::failed:
                return failure;
        }
    }
    return "No free name to keep a copy of " + file;
}

}  // namespace state::io

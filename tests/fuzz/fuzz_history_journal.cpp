// libFuzzer target of the shared history's journal reader. For any input:
//  - the reader takes the same entries whether the bytes come whole or in
//    pieces (a journal mid-sync), and never keeps more than a line waiting;
//  - every entry taken writes back to a line that reads as the same entry;
//  - its path maps only to places below a library folder of its name;
//  - merging the entries in either order gives the same history.
// Any disagreement aborts, which libFuzzer reports with the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "history_journal.h"
#include "history_merge.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

const std::vector<std::string> POSIX_ROOTS = {"/mnt/nas/TV", "/media/TV", "/srv/Films"};
const std::vector<std::string> WINDOWS_ROOTS = {"T:\\TV", "E:\\Media\\tv"};

void check_paths(const history::Entry& e) {
    if (!history::has_path(e.op)) return;
    for (const auto& [roots, style] :
         {std::pair{&POSIX_ROOTS, paths::Style::Posix}, std::pair{&WINDOWS_ROOTS, paths::Style::Windows}}) {
        for (const std::string& local : history::to_local(*roots, e.path, style)) {
            bool below = false;
            const std::string key = paths::path_key(local, style, {});
            for (const std::string& r : *roots) {
                const std::string rk = paths::path_key(r, style, {});
                below = below || (key.size() >= rk.size() && key.compare(0, rk.size(), rk) == 0 &&
                                  (key.size() == rk.size() || key[rk.size()] == paths::separator(style)));
            }
            check(below);
            // What it names reads back as itself.
            check(history::to_shared(*roots, local, style).has_value());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<history::Entry> whole;
    history::LineReader one;
    one.feed(bytes, whole);
    check(one.waiting() <= history::MAX_LINE);

    // In pieces whose sizes the input's own bytes choose.
    std::vector<history::Entry> pieces;
    history::LineReader many;
    std::size_t at = 0, step = 0;
    while (at < bytes.size()) {
        const std::size_t n = 1 + static_cast<unsigned char>(bytes[step++ % bytes.size()]) % 97;
        many.feed(bytes.substr(at, n), pieces);
        at += n;
    }
    check(pieces == whole);
    check(many.rejected() == one.rejected() && many.waiting() == one.waiting());

    for (const history::Entry& e : whole) {
        const std::string line = history::format_line(e);
        check(history::parse_line(std::string_view(line).substr(0, line.size() - 1)) == e);
        check_paths(e);
    }

    history::Merge forward, backward;
    for (const history::Entry& e : whole) forward.add(e);
    for (auto it = whole.rbegin(); it != whole.rend(); ++it) backward.add(*it);
    check(forward.recent() == backward.recent());
    check(forward.watching() == backward.watching());
    check(forward.flags().size() == backward.flags().size());
    for (const auto& [path, flag] : forward.flags()) check(backward.flags().at(path).on() == flag.on());
    return 0;
}

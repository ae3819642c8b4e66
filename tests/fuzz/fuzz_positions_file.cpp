// libFuzzer target of the positions file's loader. For any input:
//  - text that nlohmann reads as an object is taken (the loader is no stricter than JSON);
//  - every entry kept is a valid position;
//  - what was kept, written and read again, is the same, with nothing dropped,
//    and written again gives the same bytes;
//  - the store's load() keeps what the parse kept, and its save() writes to_json().
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "positions.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_positions_file: %s\n", what);
    std::abort();
}

const std::string& state_dir() {
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz-positions-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) fail("no temporary folder");
        return tmpl;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    positions::Map map;
    bool dropped = false;
    const bool parsed = positions::parse(text, map, dropped);
    const bool bom = text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0;
    if (!bom && text.find('\0') == std::string::npos) {
        const nlohmann::json ref = nlohmann::json::parse(text, nullptr, false);
        if (!ref.is_discarded() && ref.is_object() && !parsed) fail("an object refused");
    }
    if (!parsed) {
        if (!map.empty()) fail("a refused text kept entries");
    }
    for (const auto& [key, p] : map)
        if (key.empty() || !positions::valid(p)) fail("an entry kept that is no position");

    const std::string written = positions::to_json(map);
    positions::Map again;
    bool dropped_again = true;
    if (!positions::parse(written, again, dropped_again) || dropped_again || again != map)
        fail("what was written does not read back the same");
    if (positions::to_json(again) != written) fail("written twice, two texts");

    const std::string file = state_dir() + "/positions.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    positions::Store store(state_dir());
    store.load();
    if (store.all() != map) fail("load() and parse() disagree");
    if (!store.save()) fail("save failed");
    std::ifstream in(file, std::ios::binary);
    if (std::string(std::istreambuf_iterator<char>(in), {}) != written) fail("save() wrote other bytes");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(state_dir(), ec))
        if (e.path().filename() != "positions.json") std::filesystem::remove(e.path(), ec);
    return 0;
}

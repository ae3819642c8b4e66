// libFuzzer target of the state-file loader. For any input:
//  - the loader's parse agrees with an independent one (nlohmann's reader
//    under the load rules): the same verdict, the same six fields, the same
//    "something dropped";
//  - load() takes exactly what the parse gave;
//  - the bytes save() writes are the serialiser's, to_json();
//  - saving what was loaded from a save writes the same bytes again.
// Any disagreement aborts, which libFuzzer reports with the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "json_codec.h"
#include "state.h"

namespace {

using state::json::StateData;

// The six fields as the reference reads them.
struct Fields {
    std::vector<std::string> watched, recent, roots;
    std::string theme = "light";
    std::string vlc_path;
    std::vector<std::string> watching;
    bool dropped = false;
};

std::vector<std::string> keys(const state::WatchedMap& m) { return {m.begin(), m.end()}; }

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_state_file: %s\n", what);
    std::abort();
}

// The load rules applied to nlohmann's events.
class Reference : public nlohmann::json_sax<nlohmann::json> {
public:
    Fields data;
    bool usable = true;  // a top level that is an object

    bool null() override { return scalar(false, nullptr); }
    bool boolean(bool v) override { return scalar(v, nullptr); }
    bool number_integer(number_integer_t v) override { return scalar(v != 0, nullptr); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v != 0, nullptr); }
    // Non-zero from the digits alone, as the loader decides it: 1e-400 is not zero.
    bool number_float(number_float_t, const string_t& raw) override {
        bool nonzero = false;
        for (char c : raw) {
            if (c == 'e' || c == 'E') break;
            if (c >= '1' && c <= '9') nonzero = true;
        }
        return scalar(nonzero, nullptr);
    }
    bool string(string_t& s) override { return scalar(!s.empty(), &s); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return start(true); }
    bool start_array(std::size_t) override { return start(false); }
    bool key(string_t& k) override {
        touch();
        if (stack_.size() == 1) begin_member(k);
        if (!stack_.empty() && stack_.back().role == Role::watched) name_ = k;
        return true;
    }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        // The reference refuses a number beyond a double (1e400); JSON does not.
        overflow = e.id == 406;
        return false;
    }
    bool overflow = false;

    std::vector<std::string> watched() const {
        std::vector<std::string> out;
        for (const auto& [name, truthy] : members_)
            if (truthy) out.push_back(name);
        return out;
    }

private:
    enum class Role { top, watched, list, skip, truthy };
    struct Frame {
        Role role;
        bool any = false;  // for truthy: a member or an element met
    };

    // A direct child of a container whose truthiness is being told.
    void touch() {
        if (!stack_.empty() && stack_.back().role == Role::truthy) stack_.back().any = true;
    }

    void begin_member(const std::string& name) {
        member_ = name;
        unsigned bit = 0;
        if (name == "watched") {
            bit = 1;
            members_.clear();
            index_.clear();
        } else if (name == "recent") {
            bit = 2;
            data.recent.clear();
        } else if (name == "roots") {
            bit = 4;
            data.roots.clear();
        } else if (name == "watching") {
            bit = 8;
            data.watching.clear();
        } else if (name == "theme") {
            bit = 16;
            data.theme = "light";
        } else if (name == "vlc_path") {
            bit = 32;
            data.vlc_path.clear();
        } else {
            data.dropped = true;
        }
        if ((seen_ & bit) != 0) data.dropped = true;
        seen_ |= bit;
    }

    std::vector<std::string>* list_of(const std::string& name) {
        if (name == "recent") return &data.recent;
        if (name == "roots") return &data.roots;
        if (name == "watching") return &data.watching;
        return nullptr;
    }

    void record(bool truthy) {
        const auto [it, fresh] = index_.try_emplace(name_, members_.size());
        if (fresh)
            members_.emplace_back(name_, truthy);
        else
            members_[it->second].second = truthy;
    }

    bool scalar(bool truthy, const std::string* s) {
        touch();
        if (stack_.empty()) {
            usable = false;
            return true;
        }
        switch (stack_.back().role) {
            case Role::top:
                if (member_ == "theme") {
                    if (s != nullptr && *s == "dark")
                        data.theme = "dark";
                    else if (s == nullptr || *s != "light")
                        data.dropped = true;
                } else if (member_ == "vlc_path") {
                    if (s != nullptr)
                        data.vlc_path = *s;
                    else
                        data.dropped = true;
                } else {
                    data.dropped = true;  // a field of the wrong kind, or an unknown member
                }
                break;
            case Role::watched:
                record(truthy);
                break;
            case Role::list:
                if (s != nullptr)
                    list_->push_back(*s);
                else
                    data.dropped = true;
                break;
            case Role::skip:
            case Role::truthy:
                break;
        }
        return true;
    }

    bool start(bool object) {
        touch();
        Role role = Role::skip;
        if (stack_.empty()) {
            role = object ? Role::top : Role::skip;
            if (!object) usable = false;
        } else {
            switch (stack_.back().role) {
                case Role::top:
                    if (object && member_ == "watched") {
                        role = Role::watched;
                    } else if (!object && (list_ = list_of(member_)) != nullptr) {
                        role = Role::list;
                    } else {
                        data.dropped = true;
                    }
                    break;
                case Role::watched:
                    record(false);
                    role = Role::truthy;
                    break;
                case Role::list:
                    data.dropped = true;
                    break;
                case Role::skip:
                case Role::truthy:
                    break;
            }
        }
        stack_.push_back({role});
        return true;
    }

    bool end() {
        const Frame f = stack_.back();
        stack_.pop_back();
        if (f.role == Role::truthy && f.any) record(true);
        return true;
    }

    std::vector<Frame> stack_;
    std::string member_;  // the top-level member being read
    std::string name_;    // the member of watched being read
    std::vector<std::string>* list_ = nullptr;
    unsigned seen_ = 0;
    std::vector<std::pair<std::string, bool>> members_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Our loader gives bytes that are not UTF-8 a lone low surrogate escape of its
// own (\udc80..\udcff); the reference knows no such thing.
bool has_byte_escape(const std::string& text) {
    const auto is = [&](std::size_t i, const char* any) { return std::strchr(any, text[i]) != nullptr; };
    for (std::size_t i = 0; i + 5 < text.size(); ++i)
        if (text[i] == '\\' && text[i + 1] == 'u' && is(i + 2, "dD") && is(i + 3, "cC") &&
            is(i + 4, "89abcdefABCDEF"))
            return true;
    return false;
}

std::vector<std::string> keys(const state::AppState& s) { return keys(s.watched()); }

bool same_fields(const state::AppState& s, const StateData& d) {
    return keys(s) == keys(d.watched) && s.recent() == d.recent && s.roots() == d.roots &&
           s.theme() == d.theme && s.vlc_path() == d.vlc_path && s.watching() == d.watching;
}

bool same_fields(const state::AppState& a, const state::AppState& b) {
    return keys(a) == keys(b) && a.recent() == b.recent() && a.roots() == b.roots() &&
           a.theme() == b.theme() && a.vlc_path() == b.vlc_path() && a.watching() == b.watching();
}

std::string read_bytes(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A state folder of this process, in memory where possible: saves fsync.
const std::string& state_dir() {
    static const std::string dir = [] {
        std::error_code ec;
        const std::string base = std::filesystem::is_directory("/dev/shm", ec)
                                     ? std::string("/dev/shm")
                                     : std::filesystem::temp_directory_path(ec).string();
        return base + "/kinoloom-fuzz-" + std::to_string(::getpid()) + "/.bramblestow";
    }();
    return dir;
}

void empty_state_dir() {
    std::error_code ec;
    std::filesystem::remove_all(state_dir(), ec);
    std::filesystem::create_directories(state_dir(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(bytes), size);

    StateData ours;
    const bool parsed = state::json::parse_state(text, ours);
    const bool bom = text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0;
    if (bom) {
        if (parsed) fail("a file with a byte-order mark was taken");
    } else if (text.find('\0') != std::string::npos) {
        // A raw NUL is never JSON; the reference takes it for the end of the text.
        if (parsed) fail("a text holding a NUL was taken");
    } else {
        Reference ref;
        const bool ref_ok = nlohmann::json::sax_parse(text, &ref) && ref.usable;
        if (ref_ok) {
            if (!parsed) fail("valid state text refused");
            ref.data.watched = ref.watched();
            if (keys(ours.watched) != ref.data.watched) fail("watched differs from the reference");
            if (ours.recent != ref.data.recent || ours.roots != ref.data.roots ||
                ours.watching != ref.data.watching)
                fail("a list differs from the reference");
            if (ours.theme != ref.data.theme || ours.vlc_path != ref.data.vlc_path)
                fail("theme or vlc_path differs from the reference");
            if (ours.dropped != ref.data.dropped) fail("'dropped' differs from the reference");
        } else if (parsed && !has_byte_escape(text) && !ref.overflow) {
            fail("invalid state text taken");
        }
    }

    empty_state_dir();
    const std::string file = state_dir() + "/state.json";
    std::ofstream(file, std::ios::binary) << text;
    state::AppState loaded(state_dir());
    if ((loaded.load_outcome() == state::LoadOutcome::loaded) != parsed) fail("load and parse disagree");
    if (parsed && !same_fields(loaded, ours)) fail("load took other fields than the parse gave");

    if (!loaded.save()) fail("save failed");
    const std::string saved = read_bytes(file);
    if (saved != state::to_json(loaded, "\n")) fail("saved bytes are not the serialiser's");
    // What the file held beyond the state is kept aside, once; nothing else is.
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(state_dir()))
        if (e.path().filename().string().rfind("state.broken-", 0) == 0) ++kept;
    if (kept != (!parsed || ours.dropped ? 1 : 0)) fail("the file replaced was not kept aside exactly once");

    state::AppState again(state_dir());
    if (again.load_outcome() != state::LoadOutcome::loaded || !same_fields(again, loaded))
        fail("a saved file loads as another state");
    if (!again.save() || read_bytes(file) != saved) fail("save(load(save(x))) != save(x)");
    return 0;
}

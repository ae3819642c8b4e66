// Qt's event loop must never see an exception: every slot, event handler
// and timer callback runs its work through guarded(). A failure there ends
// that handler quietly, as an error of the operating system would.
#pragma once

#include <type_traits>
#include <utility>

// f's result, or a value-initialised one (false, none, empty) when f throws.
template <class F>
auto guarded(F&& f) noexcept -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    try {
        return std::forward<F>(f)();
    } catch (...) {
    }
    if constexpr (!std::is_void_v<R>) return R{};
}

#pragma once
// An owning, move-only callable: std::move_only_function where the standard
// library has it, and otherwise (libc++, the standard library of every macOS
// toolchain) a small one of our own with the parts this code uses: an empty
// state, construction from any callable, moves that leave the source empty,
// and the call.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace qor::sdk {

template <class Signature>
class OwnMoveOnlyFunction;

template <class R, class... Args>
class OwnMoveOnlyFunction<R(Args...)> {
 public:
  OwnMoveOnlyFunction() noexcept = default;
  OwnMoveOnlyFunction(std::nullptr_t) noexcept {}

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, OwnMoveOnlyFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  OwnMoveOnlyFunction(F&& f) {  // NOLINT(google-explicit-constructor): as the standard type
    // A null function pointer makes an empty callable, as it does for the
    // standard type.
    using Given = std::remove_cvref_t<F>;
    if constexpr (std::is_pointer_v<Given> || std::is_member_pointer_v<Given>) {
      if (f == nullptr) return;
    }
    callable_ = std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(f));
  }

  OwnMoveOnlyFunction(OwnMoveOnlyFunction&&) noexcept = default;
  OwnMoveOnlyFunction& operator=(OwnMoveOnlyFunction&&) noexcept = default;
  OwnMoveOnlyFunction& operator=(std::nullptr_t) noexcept {
    callable_.reset();
    return *this;
  }

  explicit operator bool() const noexcept { return callable_ != nullptr; }

  // Calling an empty one throws std::bad_function_call.
  R operator()(Args... args) {
    if (!callable_) throw std::bad_function_call();
    return callable_->call(std::forward<Args>(args)...);
  }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual R call(Args&&... args) = 0;
  };
  template <class F>
  struct Holder final : Callable {
    template <class G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    R call(Args&&... args) override {
      if constexpr (std::is_void_v<R>) {
        std::invoke(f, std::forward<Args>(args)...);
      } else {
        return std::invoke(f, std::forward<Args>(args)...);
      }
    }
    F f;
  };

  std::unique_ptr<Callable> callable_;
};

#if defined(__cpp_lib_move_only_function)
template <class Signature>
using MoveOnlyFunction = std::move_only_function<Signature>;
#else
template <class Signature>
using MoveOnlyFunction = OwnMoveOnlyFunction<Signature>;
#endif

}  // namespace qor::sdk

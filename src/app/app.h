#pragma once
// The application context: the shell, the run time and the managed-state
// registry. One instance per process (and per test).

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace kestrune {

class Runtime;
class Shell;

class App {
 public:
  App(Shell& shell, Runtime& runtime) : shell_(shell), runtime_(runtime) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] Shell& shell() const { return shell_; }
  [[nodiscard]] Runtime& runtime() const { return runtime_; }

  // Registers a managed state. Registering one type twice is a programming error.
  template <class T>
  T& manage(std::shared_ptr<T> value) {
    std::unique_lock lk(mutex_);
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), value);
    if (!inserted) {
      std::string message = "managed state registered twice: ";
      message.append(typeid(T).name());
      throw std::logic_error(message);
    }
    return *value;
  }
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    return manage(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The managed state of type T, or nullptr when it was never registered.
  template <class T>
  [[nodiscard]] T* state() const {
    return state_ptr<T>().get();
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state_ptr() const {
    std::shared_lock lk(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  Shell& shell_;
  Runtime& runtime_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kestrune

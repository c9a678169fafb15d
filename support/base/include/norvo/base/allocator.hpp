// What the allocators of buffers that are filled right after they grow have in common.
#pragma once

#include <new>
#include <utility>

namespace norvo::internal {

// The `construct` of an allocator whose elements added without a value (resize) are left
// uninitialised rather than zeroed: a buffer about to be filled by a read or a cipher need not
// be cleared first, which for a large buffer costs as much as filling it. Elements added with
// a value are built from it as usual. The wiping allocator of secrets and the allocator of whole
// files read into memory derive from it.
struct DefaultInitConstruct {
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace norvo::internal

#pragma once
// Room for one object inside a long-lived object, built in place on first
// use and kept for good. The image has no heap, and the boards must build
// their serial drivers only once they know which board they are on.

#include <new>

template <typename T> class Built_once
{
public:
  // Builds the object with these arguments unless it exists already.
  template <typename... Args> T &build(Args... args)
  {
    if (!_object)
      _object = new (_storage) T(args...);
    return *_object;
  }

  T *get() const { return _object; }

private:
  alignas(T) unsigned char _storage[sizeof(T)] = {};
  T *_object = nullptr;
};

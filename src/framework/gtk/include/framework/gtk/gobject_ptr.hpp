#pragma once
// Owning smart pointers for GLib reference-counted objects.

#include <glib-object.h>

#include <utility>

namespace framework::gtk {

// Holds one strong reference to a GObject and drops it with g_object_unref.
template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;

    // Takes over a reference the caller already owns (a "transfer full" return value). A floating
    // reference is sunk first, so widgets created with gtk_*_new are owned the same way.
    static GObjectPtr adopt(T* object) {
        if (object != nullptr && g_object_is_floating(object)) {
            g_object_ref_sink(object);
        }
        return GObjectPtr(object);
    }

    // Adds a reference of its own to an object borrowed from somewhere else.
    static GObjectPtr retain(T* object) {
        if (object != nullptr) {
            g_object_ref_sink(object);
        }
        return GObjectPtr(object);
    }

    GObjectPtr(const GObjectPtr& other) : m_object(other.m_object) {
        if (m_object != nullptr) {
            g_object_ref(m_object);
        }
    }
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    void reset() {
        if (T* object = std::exchange(m_object, nullptr)) {
            g_object_unref(object);
        }
    }

    [[nodiscard]] T* get() const { return m_object; }
    [[nodiscard]] T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    explicit GObjectPtr(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

// A signal handler as GLib's generic callback type. Unlike the G_CALLBACK macro, it takes a lambda
// whose body contains commas.
template <class Function>
GCallback to_callback(Function* function) {
    return reinterpret_cast<GCallback>(function);
}

// Frees a g_malloc'd value (strings from GLib "transfer full" returns).
struct GFreeDeleter {
    void operator()(void* pointer) const { g_free(pointer); }
};

// Frees a GError.
struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};

} // namespace framework::gtk

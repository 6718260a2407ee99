// Small helpers for the C-form COM interfaces of webview2.h: a reference that releases
// itself, strings the runtime hands out, and the objects the host implements (handlers and
// the environment options) as a table plus a C++ object behind it.
#pragma once

#include "shell/win/webview2.h"

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace nimbra::shell::wv2 {

// Owns one reference.
template <class I>
class ComRef {
public:
    ComRef() = default;
    // Takes over a reference the caller already holds (an [out] pointer).
    static ComRef adopt(I* p) {
        ComRef r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own (a borrowed [in] pointer).
    static ComRef retain(I* p) {
        if (p) p->lpVtbl->AddRef(p);
        return adopt(p);
    }
    ComRef(const ComRef& o) : p_(o.p_) {
        if (p_) p_->lpVtbl->AddRef(p_);
    }
    ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComRef& operator=(ComRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComRef() { reset(); }

    void reset() {
        if (auto* p = std::exchange(p_, nullptr)) p->lpVtbl->Release(p);
    }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For an [out] parameter: drops what it held first.
    I** put() {
        reset();
        return &p_;
    }

    // The same object as another interface, or empty (E_NOINTERFACE).
    template <class J>
    ComRef<J> query() const {
        ComRef<J> out;
        if (p_ && FAILED(p_->lpVtbl->QueryInterface(p_, interface_id<J>::value, reinterpret_cast<void**>(out.put()))))
            out.reset();
        return out;
    }

private:
    I* p_ = nullptr;
};

// A string the runtime allocated with CoTaskMemAlloc, taken and freed.
inline std::wstring take_string(LPWSTR s) {
    std::wstring out = s ? s : L"";
    if (s) ::CoTaskMemFree(s);
    return out;
}

// A fresh CoTaskMemAlloc copy, as a getter the host implements must return.
inline LPWSTR task_string(const std::wstring& s) {
    auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (out) std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
    return out;
}

// The body of a host object: the interface's table pointer first (what COM hands around),
// then the owner; the reference count lives in the owner.
template <class I, class Owner>
struct ComBox {
    I iface;
    Owner* owner;
    static Owner* of(I* self) { return reinterpret_cast<ComBox*>(self)->owner; }
};

// Reference counting and QueryInterface for a host object that implements the one
// interface I. `Derived` has a member `ComBox<I, Derived> box` and a table `vtbl`.
template <class Derived, class I>
class ComObject {
public:
    I* iface() { return &self().box.iface; }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;

    static HRESULT STDMETHODCALLTYPE query_interface(I* self, REFIID riid, void** object) {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, interface_id<I>::value)) {
            *object = self;
            add_ref(self);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    static ULONG STDMETHODCALLTYPE add_ref(I* self) { return ++ComBox<I, Derived>::of(self)->refs_; }
    static ULONG STDMETHODCALLTYPE release(I* self) {
        Derived* owner = ComBox<I, Derived>::of(self);
        ULONG left = --owner->refs_;
        if (left == 0) delete owner;
        return left;
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    std::atomic<ULONG> refs_{1};
};

// An event or completion handler: IUnknown plus Invoke(a, b), calling `fn`. Made with one
// reference, which the caller owns (hand it to ComRef::adopt).
template <class I, class A, class B>
class Handler final : public ComObject<Handler<I, A, B>, I> {
    using Base = ComObject<Handler<I, A, B>, I>;

public:
    explicit Handler(std::function<HRESULT(A, B)> fn) : fn_(std::move(fn)) {
        box.iface.lpVtbl = &vtbl;
        box.owner = this;
    }

    ComBox<I, Handler> box;

private:
    friend Base;
    static HRESULT STDMETHODCALLTYPE invoke(I* self, A a, B b) {
        auto* owner = ComBox<I, Handler>::of(self);
        return owner->fn_ ? owner->fn_(a, b) : S_OK;
    }
    static constexpr typename I::Vtbl vtbl{&Base::query_interface, &Base::add_ref, &Base::release, &Handler::invoke};
    std::function<HRESULT(A, B)> fn_;
};

// A handler object for `fn`, with its one reference owned by the result.
template <class I, class A, class B>
ComRef<I> make_handler(std::function<HRESULT(A, B)> fn) {
    auto* h = new Handler<I, A, B>(std::move(fn));
    return ComRef<I>::adopt(h->iface());
}

}  // namespace nimbra::shell::wv2

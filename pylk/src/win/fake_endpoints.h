// A device enumerator of the test's own, with endpoints a real system rarely shows: ones
// whose id or name cannot be read, or is not well-formed UTF-16. Every object counts its
// references, so that a test sees each one given back.
#pragma once

#include "win/fake_audio_client.h"

#include <windows.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pylk::testing {

struct FakeEndpointSpec {
    std::optional<std::wstring> id;    // none: GetId fails
    std::optional<std::wstring> name;  // none: the property store cannot be opened
    bool item_fails = false;           // the collection cannot hand it out
};

class FakePropertyStore final : public Counted<IPropertyStore> {
public:
    explicit FakePropertyStore(std::wstring name) : name_(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE GetCount(DWORD* n) override { return *n = 1, S_OK; }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        ::PropVariantInit(value);
        if (!IsEqualPropertyKey(key, PKEY_Device_FriendlyName)) return S_OK;  // VT_EMPTY, as for unknown keys
        const std::size_t bytes = (name_.size() + 1) * sizeof(wchar_t);
        auto* text = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
        std::memcpy(text, name_.c_str(), bytes);
        value->vt = VT_LPWSTR;
        value->pwszVal = text;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }

private:
    std::wstring name_;
};

class FakeEndpoint final : public Counted<IMMDevice> {
public:
    explicit FakeEndpoint(FakeEndpointSpec spec)
        : spec(std::move(spec)), store(this->spec.name ? *this->spec.name : std::wstring()) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID, DWORD, PROPVARIANT*, void** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** out) override {
        *out = nullptr;
        if (access != STGM_READ || !spec.name) return E_ACCESSDENIED;
        return store.QueryInterface(__uuidof(IPropertyStore), reinterpret_cast<void**>(out));
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* out) override {
        *out = nullptr;
        if (!spec.id) return E_OUTOFMEMORY;
        const std::size_t bytes = (spec.id->size() + 1) * sizeof(wchar_t);
        *out = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
        std::memcpy(*out, spec.id->c_str(), bytes);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override { return *state = DEVICE_STATE_ACTIVE, S_OK; }

    FakeEndpointSpec spec;
    FakePropertyStore store;
};

// One collection, handed out by EnumAudioEndpoints; `fail` names the call that fails.
class FakeEndpoints final : public Counted<IMMDeviceEnumerator> {
public:
    explicit FakeEndpoints(const std::vector<FakeEndpointSpec>& specs) {
        for (const auto& s : specs) endpoints.push_back(std::make_unique<FakeEndpoint>(s));
    }

    std::string fail;  // "EnumAudioEndpoints" or "GetCount"
    std::optional<std::pair<EDataFlow, DWORD>> asked;
    std::vector<std::unique_ptr<FakeEndpoint>> endpoints;

    bool all_released() const {
        if (references != 1 || collection_.references != 1) return false;
        for (const auto& e : endpoints)
            if (e->references != 1 || e->store.references != 1) return false;
        return true;
    }

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
        *out = nullptr;
        asked = {flow, mask};
        if (fail == "EnumAudioEndpoints") return E_OUTOFMEMORY;
        return collection_.QueryInterface(__uuidof(IMMDeviceCollection), reinterpret_cast<void**>(out));
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice** out) override {
        *out = nullptr;
        return E_NOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice** out) override {
        *out = nullptr;
        return E_NOTFOUND;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }

private:
    class Collection final : public Counted<IMMDeviceCollection> {
    public:
        explicit Collection(FakeEndpoints& owner) : owner_(owner) {}
        HRESULT STDMETHODCALLTYPE GetCount(UINT* n) override {
            if (owner_.fail == "GetCount") return E_OUTOFMEMORY;
            return *n = static_cast<UINT>(owner_.endpoints.size()), S_OK;
        }
        HRESULT STDMETHODCALLTYPE Item(UINT i, IMMDevice** out) override {
            *out = nullptr;
            if (i >= owner_.endpoints.size()) return E_INVALIDARG;
            auto& e = *owner_.endpoints[i];
            if (e.spec.item_fails) return E_OUTOFMEMORY;
            return e.QueryInterface(__uuidof(IMMDevice), reinterpret_cast<void**>(out));
        }

    private:
        FakeEndpoints& owner_;
    };

    Collection collection_{*this};
};

}  // namespace pylk::testing

// Our own declarations of the Microsoft Edge WebView2 COM interfaces that the Windows shell
// calls or implements (no SDK can be had here). Written in the C form of COM: each interface
// is a pointer to a table of function pointers, so that the compiler can check every slot's
// byte offset (slot × 8 on x64) below, exactly as the interface tables of the WebView2
// header give them. A wrong IID or a shifted slot would only show as a crash on a real
// machine: every table member is therefore listed, in order, also the ones we never call
// (those as `void*` placeholders named after the method, since they take interfaces we do
// not declare).
//
// Declared (slots in brackets: [n] total, then the methods given real types):
//   ICoreWebView2Environment [8]: CreateCoreWebView2Controller 3, CreateWebResourceResponse 4,
//       get_BrowserVersionString 5
//   ICoreWebView2EnvironmentOptions [11] (host): all eight properties 3-10
//   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler [4] (host): Invoke 3
//   ICoreWebView2CreateCoreWebView2ControllerCompletedHandler [4] (host): Invoke 3
//   ICoreWebView2Controller [26]: every slot but the zoom, move-focus and focus events
//   ICoreWebView2 [61]: get_Settings 3, get_Source 4, Navigate 5, NavigateToString 6,
//       add/remove_NavigationStarting 7/8, add/remove_FrameNavigationStarting 17/18,
//       add/remove_ProcessFailed 25/26,
//       AddScriptToExecuteOnDocumentCreated 27, ExecuteScript 29, Reload 31,
//       PostWebMessageAsJson 32, PostWebMessageAsString 33, add/remove_WebMessageReceived 34/35,
//       add/remove_NewWindowRequested 44/45, OpenDevToolsWindow 51,
//       add/remove_WebResourceRequested 55/56, Add/RemoveWebResourceRequestedFilter 57/58
//   ICoreWebView2Settings [21], ICoreWebView2Settings2 [23], ICoreWebView2Settings3 [25]: all
//   ICoreWebView2WebMessageReceivedEventHandler/-EventArgs [4]/[6]: all
//   ICoreWebView2NavigationStartingEventHandler/-EventArgs [4]/[10]: all but get_RequestHeaders
//   ICoreWebView2NewWindowRequestedEventHandler/-EventArgs [4]/[11]: all but GetDeferral,
//       get_WindowFeatures
//   ICoreWebView2WebResourceRequestedEventHandler/-EventArgs [4]/[8]: all but GetDeferral
//   ICoreWebView2WebResourceRequest [10]: all but get_Headers
//   ICoreWebView2WebResourceResponse [10]: all but get_Headers
//   ICoreWebView2ProcessFailedEventHandler/-EventArgs [4]/[4]: all
//   ICoreWebView2AcceleratorKeyPressedEventHandler/-EventArgs [4]/[9]: all
//   ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler [4],
//   ICoreWebView2ExecuteScriptCompletedHandler [4]: Invoke 3
// Interfaces newer than SDK 1.0.622.22 (Settings2/3) are reached only by QueryInterface, and
// a runtime without them answers E_NOINTERFACE.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <cstddef>
#include <cstdint>

namespace nimbra::shell::wv2 {

// The runtime's event token: passed by value to every remove_ method.
struct EventRegistrationToken {
    std::int64_t value;
};

enum COREWEBVIEW2_WEB_RESOURCE_CONTEXT : std::int32_t { COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0 };
enum COREWEBVIEW2_MOVE_FOCUS_REASON : std::int32_t { COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0 };
enum COREWEBVIEW2_PROCESS_FAILED_KIND : std::int32_t {
    COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED = 0,
    COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED = 1,
    COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE = 2,
};
enum COREWEBVIEW2_KEY_EVENT_KIND : std::int32_t {
    COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN = 0,
    COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP = 1,
    COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN = 2,
    COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP = 3,
};

struct COREWEBVIEW2_PHYSICAL_KEY_STATUS {
    UINT32 RepeatCount;
    UINT32 ScanCode;
    BOOL IsExtendedKey;
    BOOL IsMenuKeyDown;
    BOOL WasKeyDown;
    BOOL IsKeyReleased;
};

// One interface: the object is a pointer to its table.
#define NIMBRA_WV2_INTERFACE(I) \
    struct I##Vtbl;             \
    struct I {                  \
        const I##Vtbl* lpVtbl;  \
        using Vtbl = I##Vtbl;   \
    };

// Slots 0-2 of every table.
#define NIMBRA_WV2_IUNKNOWN(I)                                                        \
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(I * self, REFIID riid, void** object); \
    ULONG(STDMETHODCALLTYPE* AddRef)(I * self);                                       \
    ULONG(STDMETHODCALLTYPE* Release)(I * self);

NIMBRA_WV2_INTERFACE(ICoreWebView2Environment)
NIMBRA_WV2_INTERFACE(ICoreWebView2EnvironmentOptions)
NIMBRA_WV2_INTERFACE(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
NIMBRA_WV2_INTERFACE(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
NIMBRA_WV2_INTERFACE(ICoreWebView2Controller)
NIMBRA_WV2_INTERFACE(ICoreWebView2)
NIMBRA_WV2_INTERFACE(ICoreWebView2Settings)
NIMBRA_WV2_INTERFACE(ICoreWebView2Settings3)
NIMBRA_WV2_INTERFACE(ICoreWebView2WebMessageReceivedEventHandler)
NIMBRA_WV2_INTERFACE(ICoreWebView2WebMessageReceivedEventArgs)
NIMBRA_WV2_INTERFACE(ICoreWebView2NavigationStartingEventHandler)
NIMBRA_WV2_INTERFACE(ICoreWebView2NavigationStartingEventArgs)
NIMBRA_WV2_INTERFACE(ICoreWebView2NewWindowRequestedEventHandler)
NIMBRA_WV2_INTERFACE(ICoreWebView2NewWindowRequestedEventArgs)
NIMBRA_WV2_INTERFACE(ICoreWebView2WebResourceRequestedEventHandler)
NIMBRA_WV2_INTERFACE(ICoreWebView2WebResourceRequestedEventArgs)
NIMBRA_WV2_INTERFACE(ICoreWebView2WebResourceRequest)
NIMBRA_WV2_INTERFACE(ICoreWebView2WebResourceResponse)
NIMBRA_WV2_INTERFACE(ICoreWebView2ProcessFailedEventHandler)
NIMBRA_WV2_INTERFACE(ICoreWebView2ProcessFailedEventArgs)
NIMBRA_WV2_INTERFACE(ICoreWebView2AcceleratorKeyPressedEventHandler)
NIMBRA_WV2_INTERFACE(ICoreWebView2AcceleratorKeyPressedEventArgs)
NIMBRA_WV2_INTERFACE(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
NIMBRA_WV2_INTERFACE(ICoreWebView2ExecuteScriptCompletedHandler)

struct ICoreWebView2EnvironmentVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2Environment)
    HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)
    (ICoreWebView2Environment* self, HWND parentWindow,
     ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler);
    HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)
    (ICoreWebView2Environment* self, IStream* content, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers,
     ICoreWebView2WebResourceResponse** response);
    HRESULT(STDMETHODCALLTYPE* get_BrowserVersionString)(ICoreWebView2Environment* self, LPWSTR* versionInfo);
    void* add_NewBrowserVersionAvailable;
    void* remove_NewBrowserVersionAvailable;
};

struct ICoreWebView2EnvironmentOptionsVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2EnvironmentOptions)
    HRESULT(STDMETHODCALLTYPE* get_AdditionalBrowserArguments)(ICoreWebView2EnvironmentOptions* self, LPWSTR* value);
    HRESULT(STDMETHODCALLTYPE* put_AdditionalBrowserArguments)(ICoreWebView2EnvironmentOptions* self, LPCWSTR value);
    HRESULT(STDMETHODCALLTYPE* get_Language)(ICoreWebView2EnvironmentOptions* self, LPWSTR* value);
    HRESULT(STDMETHODCALLTYPE* put_Language)(ICoreWebView2EnvironmentOptions* self, LPCWSTR value);
    HRESULT(STDMETHODCALLTYPE* get_TargetCompatibleBrowserVersion)
    (ICoreWebView2EnvironmentOptions* self, LPWSTR* value);
    HRESULT(STDMETHODCALLTYPE* put_TargetCompatibleBrowserVersion)
    (ICoreWebView2EnvironmentOptions* self, LPCWSTR value);
    HRESULT(STDMETHODCALLTYPE* get_AllowSingleSignOnUsingOSPrimaryAccount)
    (ICoreWebView2EnvironmentOptions* self, BOOL* allow);
    HRESULT(STDMETHODCALLTYPE* put_AllowSingleSignOnUsingOSPrimaryAccount)
    (ICoreWebView2EnvironmentOptions* self, BOOL allow);
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandlerVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
    HRESULT(STDMETHODCALLTYPE* Invoke)
    (ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* self, HRESULT errorCode,
     ICoreWebView2Environment* result);
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandlerVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
    HRESULT(STDMETHODCALLTYPE* Invoke)
    (ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* self, HRESULT errorCode,
     ICoreWebView2Controller* result);
};

struct ICoreWebView2ControllerVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2Controller)
    HRESULT(STDMETHODCALLTYPE* get_IsVisible)(ICoreWebView2Controller* self, BOOL* isVisible);
    HRESULT(STDMETHODCALLTYPE* put_IsVisible)(ICoreWebView2Controller* self, BOOL isVisible);
    HRESULT(STDMETHODCALLTYPE* get_Bounds)(ICoreWebView2Controller* self, RECT* bounds);
    HRESULT(STDMETHODCALLTYPE* put_Bounds)(ICoreWebView2Controller* self, RECT bounds);
    HRESULT(STDMETHODCALLTYPE* get_ZoomFactor)(ICoreWebView2Controller* self, double* zoomFactor);
    HRESULT(STDMETHODCALLTYPE* put_ZoomFactor)(ICoreWebView2Controller* self, double zoomFactor);
    void* add_ZoomFactorChanged;
    void* remove_ZoomFactorChanged;
    HRESULT(STDMETHODCALLTYPE* SetBoundsAndZoomFactor)(ICoreWebView2Controller* self, RECT bounds, double zoomFactor);
    HRESULT(STDMETHODCALLTYPE* MoveFocus)(ICoreWebView2Controller* self, COREWEBVIEW2_MOVE_FOCUS_REASON reason);
    void* add_MoveFocusRequested;
    void* remove_MoveFocusRequested;
    void* add_GotFocus;
    void* remove_GotFocus;
    void* add_LostFocus;
    void* remove_LostFocus;
    HRESULT(STDMETHODCALLTYPE* add_AcceleratorKeyPressed)
    (ICoreWebView2Controller* self, ICoreWebView2AcceleratorKeyPressedEventHandler* eventHandler,
     EventRegistrationToken* token);
    HRESULT(STDMETHODCALLTYPE* remove_AcceleratorKeyPressed)
    (ICoreWebView2Controller* self, EventRegistrationToken token);
    HRESULT(STDMETHODCALLTYPE* get_ParentWindow)(ICoreWebView2Controller* self, HWND* parentWindow);
    HRESULT(STDMETHODCALLTYPE* put_ParentWindow)(ICoreWebView2Controller* self, HWND parentWindow);
    HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(ICoreWebView2Controller* self);
    HRESULT(STDMETHODCALLTYPE* Close)(ICoreWebView2Controller* self);
    HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(ICoreWebView2Controller* self, ICoreWebView2** coreWebView2);
};

struct ICoreWebView2Vtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2)
    HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2* self, ICoreWebView2Settings** settings);
    HRESULT(STDMETHODCALLTYPE* get_Source)(ICoreWebView2* self, LPWSTR* uri);
    HRESULT(STDMETHODCALLTYPE* Navigate)(ICoreWebView2* self, LPCWSTR uri);
    HRESULT(STDMETHODCALLTYPE* NavigateToString)(ICoreWebView2* self, LPCWSTR htmlContent);
    HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)
    (ICoreWebView2* self, ICoreWebView2NavigationStartingEventHandler* eventHandler, EventRegistrationToken* token);
    HRESULT(STDMETHODCALLTYPE* remove_NavigationStarting)(ICoreWebView2* self, EventRegistrationToken token);
    void* add_ContentLoading;
    void* remove_ContentLoading;
    void* add_SourceChanged;
    void* remove_SourceChanged;
    void* add_HistoryChanged;
    void* remove_HistoryChanged;
    void* add_NavigationCompleted;
    void* remove_NavigationCompleted;
    // Frames raise the same event with the same arguments as the top-level document.
    HRESULT(STDMETHODCALLTYPE* add_FrameNavigationStarting)
    (ICoreWebView2* self, ICoreWebView2NavigationStartingEventHandler* eventHandler, EventRegistrationToken* token);
    HRESULT(STDMETHODCALLTYPE* remove_FrameNavigationStarting)(ICoreWebView2* self, EventRegistrationToken token);
    void* add_FrameNavigationCompleted;
    void* remove_FrameNavigationCompleted;
    void* add_ScriptDialogOpening;
    void* remove_ScriptDialogOpening;
    void* add_PermissionRequested;
    void* remove_PermissionRequested;
    HRESULT(STDMETHODCALLTYPE* add_ProcessFailed)
    (ICoreWebView2* self, ICoreWebView2ProcessFailedEventHandler* eventHandler, EventRegistrationToken* token);
    HRESULT(STDMETHODCALLTYPE* remove_ProcessFailed)(ICoreWebView2* self, EventRegistrationToken token);
    HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)
    (ICoreWebView2* self, LPCWSTR javaScript,
     ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler);
    HRESULT(STDMETHODCALLTYPE* RemoveScriptToExecuteOnDocumentCreated)(ICoreWebView2* self, LPCWSTR id);
    HRESULT(STDMETHODCALLTYPE* ExecuteScript)
    (ICoreWebView2* self, LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler* handler);
    void* CapturePreview;
    HRESULT(STDMETHODCALLTYPE* Reload)(ICoreWebView2* self);
    HRESULT(STDMETHODCALLTYPE* PostWebMessageAsJson)(ICoreWebView2* self, LPCWSTR webMessageAsJson);
    HRESULT(STDMETHODCALLTYPE* PostWebMessageAsString)(ICoreWebView2* self, LPCWSTR webMessageAsString);
    HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)
    (ICoreWebView2* self, ICoreWebView2WebMessageReceivedEventHandler* handler, EventRegistrationToken* token);
    HRESULT(STDMETHODCALLTYPE* remove_WebMessageReceived)(ICoreWebView2* self, EventRegistrationToken token);
    void* CallDevToolsProtocolMethod;
    HRESULT(STDMETHODCALLTYPE* get_BrowserProcessId)(ICoreWebView2* self, UINT32* value);
    HRESULT(STDMETHODCALLTYPE* get_CanGoBack)(ICoreWebView2* self, BOOL* canGoBack);
    HRESULT(STDMETHODCALLTYPE* get_CanGoForward)(ICoreWebView2* self, BOOL* canGoForward);
    HRESULT(STDMETHODCALLTYPE* GoBack)(ICoreWebView2* self);
    HRESULT(STDMETHODCALLTYPE* GoForward)(ICoreWebView2* self);
    void* GetDevToolsProtocolEventReceiver;
    HRESULT(STDMETHODCALLTYPE* Stop)(ICoreWebView2* self);
    HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)
    (ICoreWebView2* self, ICoreWebView2NewWindowRequestedEventHandler* eventHandler, EventRegistrationToken* token);
    HRESULT(STDMETHODCALLTYPE* remove_NewWindowRequested)(ICoreWebView2* self, EventRegistrationToken token);
    void* add_DocumentTitleChanged;
    void* remove_DocumentTitleChanged;
    HRESULT(STDMETHODCALLTYPE* get_DocumentTitle)(ICoreWebView2* self, LPWSTR* title);
    void* AddHostObjectToScript;
    HRESULT(STDMETHODCALLTYPE* RemoveHostObjectFromScript)(ICoreWebView2* self, LPCWSTR name);
    HRESULT(STDMETHODCALLTYPE* OpenDevToolsWindow)(ICoreWebView2* self);
    void* add_ContainsFullScreenElementChanged;
    void* remove_ContainsFullScreenElementChanged;
    HRESULT(STDMETHODCALLTYPE* get_ContainsFullScreenElement)(ICoreWebView2* self, BOOL* containsFullScreenElement);
    HRESULT(STDMETHODCALLTYPE* add_WebResourceRequested)
    (ICoreWebView2* self, ICoreWebView2WebResourceRequestedEventHandler* eventHandler, EventRegistrationToken* token);
    HRESULT(STDMETHODCALLTYPE* remove_WebResourceRequested)(ICoreWebView2* self, EventRegistrationToken token);
    HRESULT(STDMETHODCALLTYPE* AddWebResourceRequestedFilter)
    (ICoreWebView2* self, const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext);
    HRESULT(STDMETHODCALLTYPE* RemoveWebResourceRequestedFilter)
    (ICoreWebView2* self, const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT resourceContext);
    void* add_WindowCloseRequested;
    void* remove_WindowCloseRequested;
};

// The nine properties of ICoreWebView2Settings (slots 3-20), for the table of each version.
#define NIMBRA_WV2_SETTINGS_SLOTS(I)                                                        \
    HRESULT(STDMETHODCALLTYPE* get_IsScriptEnabled)(I * self, BOOL * value);                \
    HRESULT(STDMETHODCALLTYPE* put_IsScriptEnabled)(I * self, BOOL value);                  \
    HRESULT(STDMETHODCALLTYPE* get_IsWebMessageEnabled)(I * self, BOOL * value);            \
    HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(I * self, BOOL value);              \
    HRESULT(STDMETHODCALLTYPE* get_AreDefaultScriptDialogsEnabled)(I * self, BOOL * value); \
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultScriptDialogsEnabled)(I * self, BOOL value);   \
    HRESULT(STDMETHODCALLTYPE* get_IsStatusBarEnabled)(I * self, BOOL * value);             \
    HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(I * self, BOOL value);               \
    HRESULT(STDMETHODCALLTYPE* get_AreDevToolsEnabled)(I * self, BOOL * value);             \
    HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(I * self, BOOL value);               \
    HRESULT(STDMETHODCALLTYPE* get_AreDefaultContextMenusEnabled)(I * self, BOOL * value);  \
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(I * self, BOOL value);    \
    HRESULT(STDMETHODCALLTYPE* get_AreHostObjectsAllowed)(I * self, BOOL * value);          \
    HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(I * self, BOOL value);            \
    HRESULT(STDMETHODCALLTYPE* get_IsZoomControlEnabled)(I * self, BOOL * value);           \
    HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(I * self, BOOL value);             \
    HRESULT(STDMETHODCALLTYPE* get_IsBuiltInErrorPageEnabled)(I * self, BOOL * value);      \
    HRESULT(STDMETHODCALLTYPE* put_IsBuiltInErrorPageEnabled)(I * self, BOOL value);

struct ICoreWebView2SettingsVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2Settings)
    NIMBRA_WV2_SETTINGS_SLOTS(ICoreWebView2Settings)
};

// Settings3 = Settings (21) + Settings2's user agent (2) + the accelerator-key switch (2).
struct ICoreWebView2Settings3Vtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2Settings3)
    NIMBRA_WV2_SETTINGS_SLOTS(ICoreWebView2Settings3)
    HRESULT(STDMETHODCALLTYPE* get_UserAgent)(ICoreWebView2Settings3* self, LPWSTR* value);
    HRESULT(STDMETHODCALLTYPE* put_UserAgent)(ICoreWebView2Settings3* self, LPCWSTR value);
    HRESULT(STDMETHODCALLTYPE* get_AreBrowserAcceleratorKeysEnabled)(ICoreWebView2Settings3* self, BOOL* value);
    HRESULT(STDMETHODCALLTYPE* put_AreBrowserAcceleratorKeysEnabled)(ICoreWebView2Settings3* self, BOOL value);
};

// The event handlers the host implements: IUnknown and one Invoke(sender, args).
#define NIMBRA_WV2_HANDLER(I, Sender, Args)                                       \
    struct I##Vtbl {                                                              \
        NIMBRA_WV2_IUNKNOWN(I)                                                    \
        HRESULT(STDMETHODCALLTYPE* Invoke)(I * self, Sender* sender, Args* args); \
    };
NIMBRA_WV2_HANDLER(ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2, ICoreWebView2WebMessageReceivedEventArgs)
NIMBRA_WV2_HANDLER(ICoreWebView2NavigationStartingEventHandler, ICoreWebView2, ICoreWebView2NavigationStartingEventArgs)
NIMBRA_WV2_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2, ICoreWebView2NewWindowRequestedEventArgs)
NIMBRA_WV2_HANDLER(ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2,
                   ICoreWebView2WebResourceRequestedEventArgs)
NIMBRA_WV2_HANDLER(ICoreWebView2ProcessFailedEventHandler, ICoreWebView2, ICoreWebView2ProcessFailedEventArgs)
// The one handler whose sender is the controller.
NIMBRA_WV2_HANDLER(ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller,
                   ICoreWebView2AcceleratorKeyPressedEventArgs)

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandlerVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
    HRESULT(STDMETHODCALLTYPE* Invoke)
    (ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* self, HRESULT errorCode, LPCWSTR result);
};

struct ICoreWebView2ExecuteScriptCompletedHandlerVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2ExecuteScriptCompletedHandler)
    HRESULT(STDMETHODCALLTYPE* Invoke)
    (ICoreWebView2ExecuteScriptCompletedHandler* self, HRESULT errorCode, LPCWSTR result);
};

struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2WebMessageReceivedEventArgs)
    HRESULT(STDMETHODCALLTYPE* get_Source)(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* value);
    HRESULT(STDMETHODCALLTYPE* get_WebMessageAsJson)(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* value);
    HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)(ICoreWebView2WebMessageReceivedEventArgs* self, LPWSTR* value);
};

struct ICoreWebView2NavigationStartingEventArgsVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2NavigationStartingEventArgs)
    HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* uri);
    HRESULT(STDMETHODCALLTYPE* get_IsUserInitiated)
    (ICoreWebView2NavigationStartingEventArgs* self, BOOL* isUserInitiated);
    HRESULT(STDMETHODCALLTYPE* get_IsRedirected)(ICoreWebView2NavigationStartingEventArgs* self, BOOL* isRedirected);
    void* get_RequestHeaders;
    HRESULT(STDMETHODCALLTYPE* get_Cancel)(ICoreWebView2NavigationStartingEventArgs* self, BOOL* cancel);
    HRESULT(STDMETHODCALLTYPE* put_Cancel)(ICoreWebView2NavigationStartingEventArgs* self, BOOL cancel);
    HRESULT(STDMETHODCALLTYPE* get_NavigationId)(ICoreWebView2NavigationStartingEventArgs* self, UINT64* navigationId);
};

// Note the order: put before get, twice.
struct ICoreWebView2NewWindowRequestedEventArgsVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2NewWindowRequestedEventArgs)
    HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2NewWindowRequestedEventArgs* self, LPWSTR* uri);
    HRESULT(STDMETHODCALLTYPE* put_NewWindow)(ICoreWebView2NewWindowRequestedEventArgs* self, ICoreWebView2* newWindow);
    HRESULT(STDMETHODCALLTYPE* get_NewWindow)
    (ICoreWebView2NewWindowRequestedEventArgs* self, ICoreWebView2** newWindow);
    HRESULT(STDMETHODCALLTYPE* put_Handled)(ICoreWebView2NewWindowRequestedEventArgs* self, BOOL handled);
    HRESULT(STDMETHODCALLTYPE* get_Handled)(ICoreWebView2NewWindowRequestedEventArgs* self, BOOL* handled);
    HRESULT(STDMETHODCALLTYPE* get_IsUserInitiated)
    (ICoreWebView2NewWindowRequestedEventArgs* self, BOOL* isUserInitiated);
    void* GetDeferral;
    void* get_WindowFeatures;
};

struct ICoreWebView2WebResourceRequestedEventArgsVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2WebResourceRequestedEventArgs)
    HRESULT(STDMETHODCALLTYPE* get_Request)
    (ICoreWebView2WebResourceRequestedEventArgs* self, ICoreWebView2WebResourceRequest** request);
    HRESULT(STDMETHODCALLTYPE* get_Response)
    (ICoreWebView2WebResourceRequestedEventArgs* self, ICoreWebView2WebResourceResponse** response);
    HRESULT(STDMETHODCALLTYPE* put_Response)
    (ICoreWebView2WebResourceRequestedEventArgs* self, ICoreWebView2WebResourceResponse* response);
    void* GetDeferral;
    HRESULT(STDMETHODCALLTYPE* get_ResourceContext)
    (ICoreWebView2WebResourceRequestedEventArgs* self, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context);
};

struct ICoreWebView2WebResourceRequestVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2WebResourceRequest)
    HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2WebResourceRequest* self, LPWSTR* uri);
    HRESULT(STDMETHODCALLTYPE* put_Uri)(ICoreWebView2WebResourceRequest* self, LPCWSTR uri);
    HRESULT(STDMETHODCALLTYPE* get_Method)(ICoreWebView2WebResourceRequest* self, LPWSTR* method);
    HRESULT(STDMETHODCALLTYPE* put_Method)(ICoreWebView2WebResourceRequest* self, LPCWSTR method);
    HRESULT(STDMETHODCALLTYPE* get_Content)(ICoreWebView2WebResourceRequest* self, IStream** content);
    HRESULT(STDMETHODCALLTYPE* put_Content)(ICoreWebView2WebResourceRequest* self, IStream* content);
    void* get_Headers;
};

struct ICoreWebView2WebResourceResponseVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2WebResourceResponse)
    HRESULT(STDMETHODCALLTYPE* get_Content)(ICoreWebView2WebResourceResponse* self, IStream** content);
    HRESULT(STDMETHODCALLTYPE* put_Content)(ICoreWebView2WebResourceResponse* self, IStream* content);
    void* get_Headers;
    HRESULT(STDMETHODCALLTYPE* get_StatusCode)(ICoreWebView2WebResourceResponse* self, int* statusCode);
    HRESULT(STDMETHODCALLTYPE* put_StatusCode)(ICoreWebView2WebResourceResponse* self, int statusCode);
    HRESULT(STDMETHODCALLTYPE* get_ReasonPhrase)(ICoreWebView2WebResourceResponse* self, LPWSTR* reasonPhrase);
    HRESULT(STDMETHODCALLTYPE* put_ReasonPhrase)(ICoreWebView2WebResourceResponse* self, LPCWSTR reasonPhrase);
};

struct ICoreWebView2ProcessFailedEventArgsVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2ProcessFailedEventArgs)
    HRESULT(STDMETHODCALLTYPE* get_ProcessFailedKind)
    (ICoreWebView2ProcessFailedEventArgs* self, COREWEBVIEW2_PROCESS_FAILED_KIND* value);
};

struct ICoreWebView2AcceleratorKeyPressedEventArgsVtbl {
    NIMBRA_WV2_IUNKNOWN(ICoreWebView2AcceleratorKeyPressedEventArgs)
    HRESULT(STDMETHODCALLTYPE* get_KeyEventKind)
    (ICoreWebView2AcceleratorKeyPressedEventArgs* self, COREWEBVIEW2_KEY_EVENT_KIND* keyEventKind);
    HRESULT(STDMETHODCALLTYPE* get_VirtualKey)(ICoreWebView2AcceleratorKeyPressedEventArgs* self, UINT* virtualKey);
    HRESULT(STDMETHODCALLTYPE* get_KeyEventLParam)(ICoreWebView2AcceleratorKeyPressedEventArgs* self, INT* lParam);
    HRESULT(STDMETHODCALLTYPE* get_PhysicalKeyStatus)
    (ICoreWebView2AcceleratorKeyPressedEventArgs* self, COREWEBVIEW2_PHYSICAL_KEY_STATUS* physicalKeyStatus);
    HRESULT(STDMETHODCALLTYPE* get_Handled)(ICoreWebView2AcceleratorKeyPressedEventArgs* self, BOOL* handled);
    HRESULT(STDMETHODCALLTYPE* put_Handled)(ICoreWebView2AcceleratorKeyPressedEventArgs* self, BOOL handled);
};

#undef NIMBRA_WV2_HANDLER
#undef NIMBRA_WV2_SETTINGS_SLOTS
#undef NIMBRA_WV2_IUNKNOWN
#undef NIMBRA_WV2_INTERFACE

// --- the interface identifiers (valid from SDK 1.0.622.22 on; the 0.9 prereleases differ) --
inline constexpr GUID IID_ICoreWebView2Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr GUID IID_ICoreWebView2EnvironmentOptions = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID IID_ICoreWebView2Controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr GUID IID_ICoreWebView2 = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID IID_ICoreWebView2Settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
inline constexpr GUID IID_ICoreWebView2Settings3 = {
    0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
inline constexpr GUID IID_ICoreWebView2WebMessageReceivedEventHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID IID_ICoreWebView2WebMessageReceivedEventArgs = {
    0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
inline constexpr GUID IID_ICoreWebView2NavigationStartingEventHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID IID_ICoreWebView2NavigationStartingEventArgs = {
    0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
inline constexpr GUID IID_ICoreWebView2NewWindowRequestedEventHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID IID_ICoreWebView2NewWindowRequestedEventArgs = {
    0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
inline constexpr GUID IID_ICoreWebView2WebResourceRequestedEventHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID IID_ICoreWebView2WebResourceRequestedEventArgs = {
    0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
inline constexpr GUID IID_ICoreWebView2WebResourceRequest = {
    0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
inline constexpr GUID IID_ICoreWebView2WebResourceResponse = {
    0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
inline constexpr GUID IID_ICoreWebView2ProcessFailedEventHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr GUID IID_ICoreWebView2ProcessFailedEventArgs = {
    0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
inline constexpr GUID IID_ICoreWebView2AcceleratorKeyPressedEventHandler = {
    0xb29c7e28, 0xfa79, 0x41a8, {0x8e, 0x44, 0x65, 0x81, 0x1c, 0x76, 0xdc, 0xb2}};
inline constexpr GUID IID_ICoreWebView2AcceleratorKeyPressedEventArgs = {
    0x9f760f8a, 0xfb79, 0x42be, {0x99, 0x90, 0x7b, 0x56, 0x90, 0x0f, 0xa9, 0xc7}};
inline constexpr GUID IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
inline constexpr GUID IID_ICoreWebView2ExecuteScriptCompletedHandler = {
    0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};

// Each interface type with its identifier, for QueryInterface and the host's objects.
template <class I>
struct interface_id;
#define NIMBRA_WV2_IID(I)                             \
    template <>                                       \
    struct interface_id<I> {                          \
        static constexpr const GUID& value = IID_##I; \
    };
NIMBRA_WV2_IID(ICoreWebView2Environment)
NIMBRA_WV2_IID(ICoreWebView2EnvironmentOptions)
NIMBRA_WV2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
NIMBRA_WV2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
NIMBRA_WV2_IID(ICoreWebView2Controller)
NIMBRA_WV2_IID(ICoreWebView2)
NIMBRA_WV2_IID(ICoreWebView2Settings)
NIMBRA_WV2_IID(ICoreWebView2Settings3)
NIMBRA_WV2_IID(ICoreWebView2WebMessageReceivedEventHandler)
NIMBRA_WV2_IID(ICoreWebView2WebMessageReceivedEventArgs)
NIMBRA_WV2_IID(ICoreWebView2NavigationStartingEventHandler)
NIMBRA_WV2_IID(ICoreWebView2NavigationStartingEventArgs)
NIMBRA_WV2_IID(ICoreWebView2NewWindowRequestedEventHandler)
NIMBRA_WV2_IID(ICoreWebView2NewWindowRequestedEventArgs)
NIMBRA_WV2_IID(ICoreWebView2WebResourceRequestedEventHandler)
NIMBRA_WV2_IID(ICoreWebView2WebResourceRequestedEventArgs)
NIMBRA_WV2_IID(ICoreWebView2WebResourceRequest)
NIMBRA_WV2_IID(ICoreWebView2WebResourceResponse)
NIMBRA_WV2_IID(ICoreWebView2ProcessFailedEventHandler)
NIMBRA_WV2_IID(ICoreWebView2ProcessFailedEventArgs)
NIMBRA_WV2_IID(ICoreWebView2AcceleratorKeyPressedEventHandler)
NIMBRA_WV2_IID(ICoreWebView2AcceleratorKeyPressedEventArgs)
NIMBRA_WV2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler)
NIMBRA_WV2_IID(ICoreWebView2ExecuteScriptCompletedHandler)
#undef NIMBRA_WV2_IID

// The runtime's entry point in EmbeddedBrowserWebView.dll. Its first parameter is a C++
// bool (the only one that is not a BOOL); runtime type 0 is an installed runtime, 1 a
// fixed-version one.
using CreateWebViewEnvironmentWithOptionsInternalFn = HRESULT(STDMETHODCALLTYPE*)(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentCreatedHandler);
inline constexpr char runtime_entry_point[] = "CreateWebViewEnvironmentWithOptionsInternal";

// --- slot positions, as the interface tables give them -----------------------------------
#define NIMBRA_WV2_SLOT(I, method, slot) \
    static_assert(offsetof(I##Vtbl, method) == (slot) * sizeof(void*), #I "::" #method " is not in slot " #slot)
#define NIMBRA_WV2_SLOTS(I, total) \
    static_assert(sizeof(I##Vtbl) == (total) * sizeof(void*), #I " does not have " #total " slots")

static_assert(sizeof(void*) == 8, "the declarations are for 64-bit Windows");
static_assert(sizeof(EventRegistrationToken) == 8);
static_assert(sizeof(COREWEBVIEW2_PHYSICAL_KEY_STATUS) == 24);
static_assert(sizeof(COREWEBVIEW2_WEB_RESOURCE_CONTEXT) == 4 && sizeof(COREWEBVIEW2_KEY_EVENT_KIND) == 4);
static_assert(sizeof(BOOL) == 4 && sizeof(RECT) == 16);

NIMBRA_WV2_SLOT(ICoreWebView2Environment, QueryInterface, 0);
NIMBRA_WV2_SLOT(ICoreWebView2Environment, AddRef, 1);
NIMBRA_WV2_SLOT(ICoreWebView2Environment, Release, 2);
NIMBRA_WV2_SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller, 3);
NIMBRA_WV2_SLOT(ICoreWebView2Environment, CreateWebResourceResponse, 4);
NIMBRA_WV2_SLOT(ICoreWebView2Environment, get_BrowserVersionString, 5);
NIMBRA_WV2_SLOT(ICoreWebView2Environment, add_NewBrowserVersionAvailable, 6);
NIMBRA_WV2_SLOT(ICoreWebView2Environment, remove_NewBrowserVersionAvailable, 7);
NIMBRA_WV2_SLOTS(ICoreWebView2Environment, 8);

NIMBRA_WV2_SLOT(ICoreWebView2EnvironmentOptions, get_AdditionalBrowserArguments, 3);
NIMBRA_WV2_SLOT(ICoreWebView2EnvironmentOptions, put_AdditionalBrowserArguments, 4);
NIMBRA_WV2_SLOT(ICoreWebView2EnvironmentOptions, get_Language, 5);
NIMBRA_WV2_SLOT(ICoreWebView2EnvironmentOptions, put_Language, 6);
NIMBRA_WV2_SLOT(ICoreWebView2EnvironmentOptions, get_TargetCompatibleBrowserVersion, 7);
NIMBRA_WV2_SLOT(ICoreWebView2EnvironmentOptions, put_TargetCompatibleBrowserVersion, 8);
NIMBRA_WV2_SLOT(ICoreWebView2EnvironmentOptions, get_AllowSingleSignOnUsingOSPrimaryAccount, 9);
NIMBRA_WV2_SLOT(ICoreWebView2EnvironmentOptions, put_AllowSingleSignOnUsingOSPrimaryAccount, 10);
NIMBRA_WV2_SLOTS(ICoreWebView2EnvironmentOptions, 11);

NIMBRA_WV2_SLOT(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, Invoke, 3);
NIMBRA_WV2_SLOTS(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 4);
NIMBRA_WV2_SLOT(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, Invoke, 3);
NIMBRA_WV2_SLOTS(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 4);

NIMBRA_WV2_SLOT(ICoreWebView2Controller, get_IsVisible, 3);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, put_IsVisible, 4);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, get_Bounds, 5);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, put_Bounds, 6);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, get_ZoomFactor, 7);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, put_ZoomFactor, 8);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, add_ZoomFactorChanged, 9);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, remove_ZoomFactorChanged, 10);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, SetBoundsAndZoomFactor, 11);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, MoveFocus, 12);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, add_MoveFocusRequested, 13);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, remove_MoveFocusRequested, 14);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, add_GotFocus, 15);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, remove_GotFocus, 16);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, add_LostFocus, 17);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, remove_LostFocus, 18);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, add_AcceleratorKeyPressed, 19);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, remove_AcceleratorKeyPressed, 20);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, get_ParentWindow, 21);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, put_ParentWindow, 22);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged, 23);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, Close, 24);
NIMBRA_WV2_SLOT(ICoreWebView2Controller, get_CoreWebView2, 25);
NIMBRA_WV2_SLOTS(ICoreWebView2Controller, 26);

NIMBRA_WV2_SLOT(ICoreWebView2, get_Settings, 3);
NIMBRA_WV2_SLOT(ICoreWebView2, get_Source, 4);
NIMBRA_WV2_SLOT(ICoreWebView2, Navigate, 5);
NIMBRA_WV2_SLOT(ICoreWebView2, NavigateToString, 6);
NIMBRA_WV2_SLOT(ICoreWebView2, add_NavigationStarting, 7);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_NavigationStarting, 8);
NIMBRA_WV2_SLOT(ICoreWebView2, add_ContentLoading, 9);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_ContentLoading, 10);
NIMBRA_WV2_SLOT(ICoreWebView2, add_SourceChanged, 11);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_SourceChanged, 12);
NIMBRA_WV2_SLOT(ICoreWebView2, add_HistoryChanged, 13);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_HistoryChanged, 14);
NIMBRA_WV2_SLOT(ICoreWebView2, add_NavigationCompleted, 15);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_NavigationCompleted, 16);
NIMBRA_WV2_SLOT(ICoreWebView2, add_FrameNavigationStarting, 17);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_FrameNavigationStarting, 18);
NIMBRA_WV2_SLOT(ICoreWebView2, add_FrameNavigationCompleted, 19);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_FrameNavigationCompleted, 20);
NIMBRA_WV2_SLOT(ICoreWebView2, add_ScriptDialogOpening, 21);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_ScriptDialogOpening, 22);
NIMBRA_WV2_SLOT(ICoreWebView2, add_PermissionRequested, 23);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_PermissionRequested, 24);
NIMBRA_WV2_SLOT(ICoreWebView2, add_ProcessFailed, 25);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_ProcessFailed, 26);
NIMBRA_WV2_SLOT(ICoreWebView2, AddScriptToExecuteOnDocumentCreated, 27);
NIMBRA_WV2_SLOT(ICoreWebView2, RemoveScriptToExecuteOnDocumentCreated, 28);
NIMBRA_WV2_SLOT(ICoreWebView2, ExecuteScript, 29);
NIMBRA_WV2_SLOT(ICoreWebView2, CapturePreview, 30);
NIMBRA_WV2_SLOT(ICoreWebView2, Reload, 31);
NIMBRA_WV2_SLOT(ICoreWebView2, PostWebMessageAsJson, 32);
NIMBRA_WV2_SLOT(ICoreWebView2, PostWebMessageAsString, 33);
NIMBRA_WV2_SLOT(ICoreWebView2, add_WebMessageReceived, 34);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_WebMessageReceived, 35);
NIMBRA_WV2_SLOT(ICoreWebView2, CallDevToolsProtocolMethod, 36);
NIMBRA_WV2_SLOT(ICoreWebView2, get_BrowserProcessId, 37);
NIMBRA_WV2_SLOT(ICoreWebView2, get_CanGoBack, 38);
NIMBRA_WV2_SLOT(ICoreWebView2, get_CanGoForward, 39);
NIMBRA_WV2_SLOT(ICoreWebView2, GoBack, 40);
NIMBRA_WV2_SLOT(ICoreWebView2, GoForward, 41);
NIMBRA_WV2_SLOT(ICoreWebView2, GetDevToolsProtocolEventReceiver, 42);
NIMBRA_WV2_SLOT(ICoreWebView2, Stop, 43);
NIMBRA_WV2_SLOT(ICoreWebView2, add_NewWindowRequested, 44);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_NewWindowRequested, 45);
NIMBRA_WV2_SLOT(ICoreWebView2, add_DocumentTitleChanged, 46);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_DocumentTitleChanged, 47);
NIMBRA_WV2_SLOT(ICoreWebView2, get_DocumentTitle, 48);
NIMBRA_WV2_SLOT(ICoreWebView2, AddHostObjectToScript, 49);
NIMBRA_WV2_SLOT(ICoreWebView2, RemoveHostObjectFromScript, 50);
NIMBRA_WV2_SLOT(ICoreWebView2, OpenDevToolsWindow, 51);
NIMBRA_WV2_SLOT(ICoreWebView2, add_ContainsFullScreenElementChanged, 52);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_ContainsFullScreenElementChanged, 53);
NIMBRA_WV2_SLOT(ICoreWebView2, get_ContainsFullScreenElement, 54);
NIMBRA_WV2_SLOT(ICoreWebView2, add_WebResourceRequested, 55);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_WebResourceRequested, 56);
NIMBRA_WV2_SLOT(ICoreWebView2, AddWebResourceRequestedFilter, 57);
NIMBRA_WV2_SLOT(ICoreWebView2, RemoveWebResourceRequestedFilter, 58);
NIMBRA_WV2_SLOT(ICoreWebView2, add_WindowCloseRequested, 59);
NIMBRA_WV2_SLOT(ICoreWebView2, remove_WindowCloseRequested, 60);
NIMBRA_WV2_SLOTS(ICoreWebView2, 61);

NIMBRA_WV2_SLOT(ICoreWebView2Settings, get_IsScriptEnabled, 3);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, put_IsScriptEnabled, 4);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, get_IsWebMessageEnabled, 5);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, put_IsWebMessageEnabled, 6);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, get_AreDefaultScriptDialogsEnabled, 7);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, put_AreDefaultScriptDialogsEnabled, 8);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, get_IsStatusBarEnabled, 9);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled, 10);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, get_AreDevToolsEnabled, 11);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled, 12);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, get_AreDefaultContextMenusEnabled, 13);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, 14);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, get_AreHostObjectsAllowed, 15);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, put_AreHostObjectsAllowed, 16);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, get_IsZoomControlEnabled, 17);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled, 18);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, get_IsBuiltInErrorPageEnabled, 19);
NIMBRA_WV2_SLOT(ICoreWebView2Settings, put_IsBuiltInErrorPageEnabled, 20);
NIMBRA_WV2_SLOTS(ICoreWebView2Settings, 21);
NIMBRA_WV2_SLOT(ICoreWebView2Settings3, put_AreDevToolsEnabled, 12);
NIMBRA_WV2_SLOT(ICoreWebView2Settings3, put_IsBuiltInErrorPageEnabled, 20);
NIMBRA_WV2_SLOT(ICoreWebView2Settings3, get_UserAgent, 21);
NIMBRA_WV2_SLOT(ICoreWebView2Settings3, put_UserAgent, 22);
NIMBRA_WV2_SLOT(ICoreWebView2Settings3, get_AreBrowserAcceleratorKeysEnabled, 23);
NIMBRA_WV2_SLOT(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled, 24);
NIMBRA_WV2_SLOTS(ICoreWebView2Settings3, 25);

NIMBRA_WV2_SLOT(ICoreWebView2WebMessageReceivedEventHandler, Invoke, 3);
NIMBRA_WV2_SLOTS(ICoreWebView2WebMessageReceivedEventHandler, 4);
NIMBRA_WV2_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_Source, 3);
NIMBRA_WV2_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_WebMessageAsJson, 4);
NIMBRA_WV2_SLOT(ICoreWebView2WebMessageReceivedEventArgs, TryGetWebMessageAsString, 5);
NIMBRA_WV2_SLOTS(ICoreWebView2WebMessageReceivedEventArgs, 6);

NIMBRA_WV2_SLOT(ICoreWebView2NavigationStartingEventHandler, Invoke, 3);
NIMBRA_WV2_SLOTS(ICoreWebView2NavigationStartingEventHandler, 4);
NIMBRA_WV2_SLOT(ICoreWebView2NavigationStartingEventArgs, get_Uri, 3);
NIMBRA_WV2_SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsUserInitiated, 4);
NIMBRA_WV2_SLOT(ICoreWebView2NavigationStartingEventArgs, get_IsRedirected, 5);
NIMBRA_WV2_SLOT(ICoreWebView2NavigationStartingEventArgs, get_RequestHeaders, 6);
NIMBRA_WV2_SLOT(ICoreWebView2NavigationStartingEventArgs, get_Cancel, 7);
NIMBRA_WV2_SLOT(ICoreWebView2NavigationStartingEventArgs, put_Cancel, 8);
NIMBRA_WV2_SLOT(ICoreWebView2NavigationStartingEventArgs, get_NavigationId, 9);
NIMBRA_WV2_SLOTS(ICoreWebView2NavigationStartingEventArgs, 10);

NIMBRA_WV2_SLOT(ICoreWebView2NewWindowRequestedEventHandler, Invoke, 3);
NIMBRA_WV2_SLOTS(ICoreWebView2NewWindowRequestedEventHandler, 4);
NIMBRA_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Uri, 3);
NIMBRA_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_NewWindow, 4);
NIMBRA_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_NewWindow, 5);
NIMBRA_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgs, put_Handled, 6);
NIMBRA_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_Handled, 7);
NIMBRA_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_IsUserInitiated, 8);
NIMBRA_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgs, GetDeferral, 9);
NIMBRA_WV2_SLOT(ICoreWebView2NewWindowRequestedEventArgs, get_WindowFeatures, 10);
NIMBRA_WV2_SLOTS(ICoreWebView2NewWindowRequestedEventArgs, 11);

NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequestedEventHandler, Invoke, 3);
NIMBRA_WV2_SLOTS(ICoreWebView2WebResourceRequestedEventHandler, 4);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request, 3);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Response, 4);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response, 5);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequestedEventArgs, GetDeferral, 6);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_ResourceContext, 7);
NIMBRA_WV2_SLOTS(ICoreWebView2WebResourceRequestedEventArgs, 8);

NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequest, get_Uri, 3);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequest, put_Uri, 4);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequest, get_Method, 5);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequest, put_Method, 6);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequest, get_Content, 7);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequest, put_Content, 8);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceRequest, get_Headers, 9);
NIMBRA_WV2_SLOTS(ICoreWebView2WebResourceRequest, 10);

NIMBRA_WV2_SLOT(ICoreWebView2WebResourceResponse, get_Content, 3);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceResponse, put_Content, 4);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceResponse, get_Headers, 5);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceResponse, get_StatusCode, 6);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceResponse, put_StatusCode, 7);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceResponse, get_ReasonPhrase, 8);
NIMBRA_WV2_SLOT(ICoreWebView2WebResourceResponse, put_ReasonPhrase, 9);
NIMBRA_WV2_SLOTS(ICoreWebView2WebResourceResponse, 10);

NIMBRA_WV2_SLOT(ICoreWebView2ProcessFailedEventHandler, Invoke, 3);
NIMBRA_WV2_SLOTS(ICoreWebView2ProcessFailedEventHandler, 4);
NIMBRA_WV2_SLOT(ICoreWebView2ProcessFailedEventArgs, get_ProcessFailedKind, 3);
NIMBRA_WV2_SLOTS(ICoreWebView2ProcessFailedEventArgs, 4);

NIMBRA_WV2_SLOT(ICoreWebView2AcceleratorKeyPressedEventHandler, Invoke, 3);
NIMBRA_WV2_SLOTS(ICoreWebView2AcceleratorKeyPressedEventHandler, 4);
NIMBRA_WV2_SLOT(ICoreWebView2AcceleratorKeyPressedEventArgs, get_KeyEventKind, 3);
NIMBRA_WV2_SLOT(ICoreWebView2AcceleratorKeyPressedEventArgs, get_VirtualKey, 4);
NIMBRA_WV2_SLOT(ICoreWebView2AcceleratorKeyPressedEventArgs, get_KeyEventLParam, 5);
NIMBRA_WV2_SLOT(ICoreWebView2AcceleratorKeyPressedEventArgs, get_PhysicalKeyStatus, 6);
NIMBRA_WV2_SLOT(ICoreWebView2AcceleratorKeyPressedEventArgs, get_Handled, 7);
NIMBRA_WV2_SLOT(ICoreWebView2AcceleratorKeyPressedEventArgs, put_Handled, 8);
NIMBRA_WV2_SLOTS(ICoreWebView2AcceleratorKeyPressedEventArgs, 9);

NIMBRA_WV2_SLOT(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, Invoke, 3);
NIMBRA_WV2_SLOTS(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, 4);
NIMBRA_WV2_SLOT(ICoreWebView2ExecuteScriptCompletedHandler, Invoke, 3);
NIMBRA_WV2_SLOTS(ICoreWebView2ExecuteScriptCompletedHandler, 4);

#undef NIMBRA_WV2_SLOTS
#undef NIMBRA_WV2_SLOT

}  // namespace nimbra::shell::wv2

// The system's desktop duplication of one output.
#include "win/dxgi_duplication.h"

namespace pylk::win {

HRESULT duplicate_output(IDXGIOutput1& output, ID3D11Device& device, IDXGIOutputDuplication** duplication) {
    return output.DuplicateOutput(&device, duplication);
}

}  // namespace pylk::win

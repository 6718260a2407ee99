// Prints the service state as its JSON word, for checks run as another user.
#include "win_service/service_state.h"

#include <iostream>

int main() {
    std::cout << nimbra::win_service::service_state_json(nimbra::win_service::service_state()) << std::endl;
    return 0;
}

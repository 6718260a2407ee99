// A small command table standing in for the application's, shared by the shell's test
// programs until they link the application's own:
//   get_update_state, get_permissions  fixed answers
//   echo                               answers its arguments
//   deferred_echo                      answers its arguments later, from another thread
//   slow_echo {ms}                     the same after `ms` milliseconds (wait_for_slow_calls)
//   fail                               rejects with "plain failure text"
//   drop                               takes the call and never answers it
//   emit_update_state                  answers null, then emits "update-state"
//   show_main                          shows and focuses window "main"
//   set_tooltip {text}                 sets the tray's tooltip
//   quit {code?}                       asks for the end with exit code `code` (0)
#pragma once

#include "shell/shell.h"

namespace nimbra::test_shell {

// Takes the calls of the table above (true), leaves every other one (false).
bool invoke_stand_in(shell::Invocation& call, shell::Shell& shell);

// The tray of the application, "main-tray" with "show" and "quit"; a failure is printed.
void create_stand_in_tray(shell::Shell& shell);

// A tray item chosen: "quit" asks for the end with 0, "show" shows window "main".
void choose_stand_in_tray_item(shell::Shell& shell, std::string_view item);

// Waits until every slow_echo has answered; how many did.
int wait_for_slow_calls();

}  // namespace nimbra::test_shell

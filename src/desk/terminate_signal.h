#pragma once

class TradingApp;

// A stop request from the system (SIGTERM, or Ctrl+C on the console) closes the window the
// way its close button does, so the state file is saved and the program ends normally. The
// handler is installed first thing; a request that arrives before the window exists is
// served as soon as its event loop runs.
void install_terminate_handler();
void quit_on_terminate(TradingApp& app);

#pragma once

// What the browser engine needs before the application object exists. Starts
// no engine process: the engine itself starts with the first web view.
void prepare_browser_engine();

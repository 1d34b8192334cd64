#pragma once

// Every operator reads Chinese: the platform's own texts (Qt's menus and
// boxes, the engine's error pages) are Chinese whatever the system's locale,
// and Chinese text takes the Chinese forms of the system's fonts.

// Before the application object exists.
void prepare_chinese_ui();
// Once the application object exists, before the first window.
void load_chinese_translations();

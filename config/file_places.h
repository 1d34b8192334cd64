#pragma once

#include <QString>

// The folders the program's files may live in. An empty member stands for the
// system's place; tests name folders of their own instead.
struct rg_file_places {
    QString program_folder;     // the executable's folder
    QString admin_config_path;  // /etc/vexmira/config.ini
    QString user_config_folder; // $XDG_CONFIG_HOME/vexmira
    QString user_data_folder;   // $XDG_DATA_HOME/vexmira
};

// The files used, worked out afresh from the places at every call. A program
// folder that can be written holds both files, as a portable copy has it; a
// read-only one (or the folder the build installs into, which belongs to the
// system even for root) sends them to the user's own folders, and the
// administrator's file then gives the defaults of "程序配置".
struct rg_chosen_files {
    QString config_path;       // the user's own config.ini: read last, and the only one written
    QString admin_config_path; // read before it; empty for a portable copy
    QString journal_folder;    // runs.db's folder
    bool per_user = false;
};

rg_chosen_files choose_files(const rg_file_places& places);

// Makes folder and the missing folders above it with mode 0700, as a user's
// XDG folders are made. An existing folder keeps its mode.
bool make_private_folder(const QString& folder);

#pragma once

#include "app/month_chart.h"
#include "search/run_journal.h"

#include <QByteArray>
#include <QHash>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <optional>

// "检索记录": the runs of the journal, latest first, and for the chosen run its
// periods, month totals and bar chart; saves the chart as PNG and exports the
// chosen runs (several rows may be chosen) as CSV or Excel. A top-level window
// of its own that never blocks another: a run goes on while it is open.
class rg_history_window : public QWidget {
    Q_OBJECT
  public:
    // Shows what it is given through show_runs / show_run.
    explicit rg_history_window(QWidget* parent = nullptr);
    // Reads the journal: the runs whenever reload() is called (and once now),
    // a run's periods when it is chosen or exported.
    explicit rg_history_window(rg_run_journal& journal, QWidget* parent = nullptr);

    // Every run, in any order: the table lists them latest (highest id) first.
    // The chosen run stays chosen while it is among them; else the latest is.
    void show_runs(const QList<rg_journal_run>& runs);
    // A run with its periods in list order; it becomes the chosen run.
    void show_run(const rg_journal_run& run, const QList<rg_journal_period>& periods);
    // Asks for the runs again (nothing without a source).
    void reload();

    std::optional<qint64> chosen_run() const { return displayed_; }
    // The runs whose rows are selected, in table order.
    QList<rg_journal_run> selected_runs() const;

    // Where the runs and a run's periods come from; the journal constructor
    // sets both, and make_csv. An answer may come at any later time, or not at all.
    std::function<void()> read_runs;
    std::function<void(qint64 run_id,
                       std::function<void(const rg_journal_run&, const QList<rg_journal_period>&)>)>
        read_run;
    // Asks the operator for a file to write and calls back with it, or not
    // at all; never waits in an event loop of its own. Tests answer it.
    std::function<void(const QString& caption, const QString& suggested_name, const QString& filter,
                       std::function<void(const QString&)> chosen)>
        choose_file;
    // The CSV of the chosen runs and their periods (in run order); unset, "导出
    // CSV…" stays disabled.
    std::function<QByteArray(const QList<rg_journal_run>&, const QList<rg_journal_period>&)>
        make_csv;

    QPointer<QTableWidget> runs_table;
    QPointer<QTableWidget> periods_table;
    QPointer<QTableWidget> months_table;
    QPointer<rg_month_chart> month_chart;
    QPointer<QPushButton> reload_button;
    QPointer<QPushButton> save_chart_button;
    QPointer<QPushButton> export_csv_button;
    QPointer<QPushButton> export_excel_button;
    QPointer<QLabel> status_label;

    void save_chart();
    void export_csv();
    void export_excel();
    // What the last save or export said, as status_label shows it.
    QString status_text() const;

  private:
    enum class export_kind { csv, excel };
    void build();
    void display(qint64 run_id);
    void clear_display();
    void on_current_run_changed();
    void update_buttons();
    void fill_run_row(int row, const rg_journal_run& run);
    // Fetches the periods of the selected runs not yet at hand, then asks for
    // a file and writes them.
    void start_export(export_kind kind);
    void finish_export(export_kind kind, const QList<rg_journal_run>& runs);
    void write_export(export_kind kind, const QList<rg_journal_run>& runs, const QString& path);
    void report(const QString& text);

    QList<rg_journal_run> runs_;
    QHash<qint64, QList<rg_journal_period>> periods_by_run_;
    std::optional<qint64> displayed_;
    // Bumped by every export started: answers of an earlier one are dropped.
    int export_generation_ = 0;
    bool filling_ = false;
};

// "2024年1月 - 2024年3月"
QString run_range_text(const rg_journal_run& run);

#pragma once

#include "app/month_chart.h"
#include "journal/run_journal.h"

#include <QByteArray>
#include <QLabel>
#include <QList>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <optional>

// "检索记录": the runs of the journal, latest first, and for the chosen run its
// periods, month totals and bar chart; saves the chart as PNG and exports the
// chosen runs (several rows may be chosen, Ctrl+A chooses every run, listed
// yet or not) as CSV or Excel. A top-level window of its own that never
// blocks another: a run goes on while it is open. Esc closes it. It holds
// only what it shows: "刷新" reads the runs and the chosen run again, and an
// export hands the desk the runs' ids and the file chosen, shows how far it
// has come and can be cancelled. A run the journal cannot read is listed
// greyed and never chosen.
class rg_search_desk;

class rg_history_window : public QWidget {
    Q_OBJECT
  public:
    // Reads the journal through the desk: the runs whenever reload() is called (and once now),
    // a run's periods when it is chosen, listed again or exported.
    explicit rg_history_window(rg_search_desk& desk, QWidget* parent = nullptr);
    // An export under way is cancelled.
    ~rg_history_window() override;

    // Every run, in any order: the table lists them latest (highest id) first.
    // The chosen run stays chosen while it is among them; else the latest
    // readable one is. Its periods are asked for again. `more`: older runs
    // follow, asked for through read_older_runs once the list is scrolled to
    // its end.
    void show_runs(const QList<rg_journal_run>& runs, bool more = false);
    // The answer to read_older_runs(older_than): put after the runs listed
    // when the oldest of them is still that one.
    void add_older_runs(qint64 older_than, const QList<rg_journal_run>& runs, bool more);
    // A run with its periods in list order; it becomes the chosen run.
    void show_run(const rg_journal_run& run, const QList<rg_journal_period>& periods);
    // Asks for the runs, and so for the chosen run, again (nothing without a source).
    void reload();

    std::optional<qint64> chosen_run() const { return displayed_; }
    // The readable runs whose rows are selected, in table order.
    QList<rg_journal_run> selected_runs() const;
    // Ctrl+A: every run of the journal, however many are listed.
    bool every_run_selected() const { return every_run_selected_; }
    // The journal's numbers of runs and of their periods, for Ctrl+A.
    void set_journal_totals(qsizetype runs, qint64 periods);

    // Where the runs and a run's periods come from; the journal constructor
    // sets both, and make_csv. An answer may come at any later time, or not at
    // all. Without read_run an export holds the periods shown.
    std::function<void()> read_runs;
    // Asks for the runs older than the id given; they come to add_older_runs.
    std::function<void(qint64 older_than)> read_older_runs;
    std::function<void(qint64 run_id,
                       std::function<void(const rg_journal_run&, const QList<rg_journal_period>&)>)>
        read_run;
    // Asks the operator for a file to write and calls back with it, or not
    // at all; never waits in an event loop of its own. Tests answer it.
    std::function<void(const QString& caption, const QString& suggested_name, const QString& filter,
                       std::function<void(const QString&)> chosen)>
        choose_file;
    // Every run's id, for an export of them all.
    std::function<void(std::function<void(const QList<qint64>&)>)> read_run_ids;
    // Starts an export of the runs to the file; unset (or none given back),
    // the exports stay disabled.
    std::function<rg_journal_export*(rg_export_kind, const QList<qint64>&, const QString&)>
        export_runs;

    QPointer<QTableWidget> runs_table;
    QPointer<QTableWidget> periods_table;
    QPointer<QTableWidget> months_table;
    QPointer<rg_month_chart> month_chart;
    QPointer<QPushButton> reload_button;
    QPointer<QPushButton> save_chart_button;
    QPointer<QPushButton> export_csv_button;
    QPointer<QPushButton> export_excel_button;
    QPointer<QLabel> status_label;
    // Shown while an export runs.
    QPointer<QProgressBar> export_progress;
    QPointer<QPushButton> cancel_export_button;

    void save_chart();
    void export_csv();
    void export_excel();
    void cancel_export();
    bool exporting() const { return bool(exporting_); }
    // What the last save or export said, as status_label shows it.
    QString status_text() const;

    // Six runs, a year of months and the chart whole; it opens at that size
    // where the screen has room.
    QSize sizeHint() const override { return opening_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Shows what it is given through show_runs / show_run; without a source
    // but the one its tests give it (tests/support/history_window_seam.h).
    explicit rg_history_window(QWidget* parent = nullptr);
    friend struct rg_history_window_test_seam;

    struct run_periods {
        rg_journal_run run;
        QList<rg_journal_period> periods;
    };
    void build();
    void display(const rg_journal_run& run, const QList<rg_journal_period>& periods);
    void clear_display();
    void on_current_run_changed();
    void read_chosen_run(qint64 id);
    void update_buttons();
    void fill_run_row(int row, const rg_journal_run& run);
    // The rows from `first` on; columns fitted again.
    void fill_run_rows(int first);
    void read_older_when_near_the_end();
    // Asks for a file, then hands the desk the runs' ids.
    void start_export(rg_export_kind kind);
    void begin_export(rg_export_kind kind, const QList<qint64>& run_ids, const QString& path);
    void on_export_finished(const rg_export_outcome& outcome, const QString& path);
    void select_every_run();
    void report(const QString& text);

    QList<rg_journal_run> runs_;
    // The run shown, as it was read last.
    std::optional<run_periods> shown_;
    std::optional<qint64> displayed_;
    QSize opening_;
    bool filling_ = false;
    bool more_runs_ = false;
    bool reading_older_ = false;
    bool every_run_selected_ = false;
    bool selecting_ = false;      // the selection is the window's doing
    qsizetype journal_runs_ = -1; // unknown
    qint64 journal_periods_ = -1;
    QPointer<rg_journal_export> exporting_;
};

#pragma once
// The login window: finds the main unit in the background while it is shown, then proves the
// typed account against the main unit over SSH and checks that it is the owner's, and hands over
// to the scan page. Otherwise it shows one of three failure displays.
#include <QEvent>
#include <QMainWindow>
#include <QObject>
#include <QString>
#include <optional>

#include "ui_mainwindow.h"
#include "wizard/login.h"
#include "worker_threads.h"

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    using LoginOutcome = wizard::LoginOutcome;

    MainWindow();
    ~MainWindow() override;

    // The host-name lookup of the mesh's management name; prints its line.
    static void getBroadcastIP();
    // One discovery of the main unit; records it in the wizard state and prints it.
    static void scan_fap_backstage();
    // The same, preferring a main unit owned by `owner_digest` (the login's repeat).
    static void scan_fap_backstage_for(const std::optional<QString>& owner_digest);

    // One login attempt on the GUI thread; blocks it while it runs.
    LoginOutcome login();

    void login_error_show();
    void fap_error_show();
    void owner_error_show();
    void error_hide();

    // For the widget tests: the form, and the start-up discovery thread.
    const Ui_MainWindow& form() const { return ui; }
    const assistant::WorkerHandle& startup_discovery() const { return startup_discovery_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_pushButton_clicked();
    void on_pushButton_2_clicked();

private:
    // Tab order, names, the eye as a button, the secret password line.
    void make_accessible();
    void on_graphicsView_pressed();
    void on_user_focus_in();
    void on_user_focus_out();
    void on_pwd_focus_in();
    void on_pwd_focus_out();
    void set_error_display(bool login_text, bool fap_text, bool owner_text);

    Ui_MainWindow ui;
    // 1 while the password is shown in clear; the eye image follows it.
    int png_visible = 0;
    assistant::WorkerHandle startup_discovery_;
};

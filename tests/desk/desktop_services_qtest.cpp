// The toolkit's boxes as the window opens them: their standard buttons in Chinese once the
// toolkit's translation is installed, and as the toolkit has them when the file is missing.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <functional>

#include "desk/desk_fixture.h"
#include "desk/desktop_services.h"

using namespace desk_test;

namespace {

struct SeenBox {
    QString title;
    QStringList buttons;  // the texts of its Yes, No and OK buttons, those it has, in that order
};

// Opens a box by `open`, notes what it shows and answers it with No, or OK when it has no No.
SeenBox answer_the_box_of(const std::function<void()>& open) {
    SeenBox seen;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll.stop();
        seen.title = box->windowTitle();
        for (QMessageBox::StandardButton kind :
             {QMessageBox::Yes, QMessageBox::No, QMessageBox::Ok})
            if (QAbstractButton* button = box->button(kind))
                seen.buttons << button->text();
        QAbstractButton* answer = box->button(QMessageBox::No);
        (answer ? answer : box->button(QMessageBox::Ok))->click();
    });
    poll.start();
    open();
    return seen;
}

struct BoxCase {
    const char* name;
    std::function<bool(QtMessageBoxes&)> open;  // the box's answer; true for a box without one
    QStringList buttons;
};

void check_boxes(const std::vector<BoxCase>& cases) {
    for (const BoxCase& c : cases) {
        QtMessageBoxes boxes;
        bool answer = true;
        const SeenBox seen = answer_the_box_of([&] { answer = c.open(boxes); });
        QCOMPARE(seen.title, QString::fromUtf8(c.name));
        QCOMPARE(seen.buttons, c.buttons);
        QVERIFY(!answer);
    }
}

bool ask(QtMessageBoxes& boxes) {
    return boxes.ask_yes_no("真实账户交易确认", "确定继续吗？");
}
bool notice(QtMessageBoxes& boxes) {
    boxes.notice("提示", "请先启动策略");
    return false;
}
bool error(QtMessageBoxes& boxes) {
    boxes.error("错误", "平仓失败");
    return false;
}

}  // namespace

class DesktopServicesTest : public QObject {
    Q_OBJECT

  private slots:
    void without_the_translation_the_boxes_keep_the_toolkit_texts();
    void the_boxes_speak_chinese();
};

void DesktopServicesTest::without_the_translation_the_boxes_keep_the_toolkit_texts() {
    TempFolder empty;
    QVERIFY(install_chinese_toolkit_texts(*qApp, QString::fromStdString(empty.path.string())) ==
            nullptr);
    check_boxes({{"真实账户交易确认", ask, {"&Yes", "&No"}},
                 {"提示", notice, {"OK"}},
                 {"错误", error, {"OK"}}});
}

void DesktopServicesTest::the_boxes_speak_chinese() {
    // The system's language plays no part.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QTranslator* translator = install_chinese_toolkit_texts(*qApp);
    QVERIFY2(translator != nullptr, "qtbase_zh_CN.qm is missing from the toolkit's translations");
    // The toolkit's Chinese keeps the access key after the word, as Chinese desktops show it.
    check_boxes({{"真实账户交易确认", ask, {"是(&Y)", "否(&N)"}},
                 {"提示", notice, {"确定"}},
                 {"错误", error, {"确定"}}});
    QCoreApplication::removeTranslator(translator);
    delete translator;
}

QTEST_MAIN(DesktopServicesTest)
#include "desktop_services_qtest.moc"

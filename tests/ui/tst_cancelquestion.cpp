// The cancel question's next-answer seam: an answer is given from inside the open box, once, and a box it
// leaves open, or one that dies with its window, ends the question as not confirmed.
#include "ui/cancelquestion.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <memory>
#include <utility>

namespace {

bool rescued = false;

// Should the seam leave a box open, this closes it, so that the fault fails the test instead of hanging it.
void closeLater(QMessageBox &box)
{
    QTimer::singleShot(10000, &box, [&box] {
        rescued = true;
        box.reject();
    });
}

// Asks the question of a fresh box below parent; whether it was confirmed, false when the box died meanwhile.
bool ask(QWidget &parent)
{
    QPointer<QMessageBox> box = createCancelQuestion(&parent);
    closeLater(*box);
    execCancelQuestion(*box);
    if (!box)
        return false;
    const bool confirmed = isCancelConfirmed(*box);
    delete box;
    return confirmed;
}

void click(QMessageBox &box, const QString &text)
{
    const QList<QAbstractButton *> buttons = box.buttons();
    for (QAbstractButton *button : buttons) {
        if (button->text() == text)
            button->click();
    }
}

} // namespace

class TestCancelQuestion : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        setNextCancelAnswer({});
        const bool boxStayedOpen = std::exchange(rescued, false);
        QVERIFY2(!boxStayedOpen, "a box stayed open until the test closed it");
    }

    void answerIsGivenInsideTheOpenBox_data()
    {
        QTest::addColumn<QString>("answer"); // a button's text; empty presses Escape
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("确认") << QStringLiteral("确认") << true;
        QTest::newRow("取消") << QStringLiteral("取消") << false;
        QTest::newRow("escape") << QString() << false;
    }

    void answerIsGivenInsideTheOpenBox()
    {
        QFETCH(QString, answer);
        QFETCH(bool, confirmed);
        QWidget window;
        bool wasOpen = false;
        setNextCancelAnswer([&](QMessageBox &box) {
            wasOpen = box.isVisible() && QApplication::activeModalWidget() == &box;
            if (answer.isEmpty())
                QTest::keyClick(&box, Qt::Key_Escape);
            else
                click(box, answer);
        });
        QCOMPARE(ask(window), confirmed);
        QVERIFY(wasOpen);
    }

    void boxLeftOpenIsNotConfirmed()
    {
        QWidget window;
        bool asked = false;
        setNextCancelAnswer([&](QMessageBox &) { asked = true; });
        QVERIFY(!ask(window));
        QVERIFY(asked);
        QVERIFY(!QApplication::activeModalWidget());
    }

    void answerServesOneBoxOnly()
    {
        QWidget window;
        int answers = 0;
        setNextCancelAnswer([&](QMessageBox &box) {
            ++answers;
            click(box, QStringLiteral("确认"));
        });
        QVERIFY(ask(window));
        QCOMPARE(answers, 1);

        // The second box gets no answer: its own close ends it.
        QPointer<QMessageBox> box = createCancelQuestion(&window);
        QTimer::singleShot(0, box, &QMessageBox::reject);
        execCancelQuestion(*box);
        QCOMPARE(answers, 1);
        QVERIFY(!isCancelConfirmed(*box));
    }

    void clearedAnswerAnswersNothing()
    {
        QWidget window;
        bool asked = false;
        setNextCancelAnswer([&](QMessageBox &) { asked = true; });
        setNextCancelAnswer({});
        QPointer<QMessageBox> box = createCancelQuestion(&window);
        QTimer::singleShot(0, box, &QMessageBox::reject);
        execCancelQuestion(*box);
        QVERIFY(!asked);
    }

    void boxDiesWithItsWindowWhileOpen()
    {
        auto window = std::make_unique<QWidget>();
        setNextCancelAnswer([&](QMessageBox &) { window.reset(); });
        QPointer<QMessageBox> box = createCancelQuestion(window.get());
        execCancelQuestion(*box);
        QVERIFY(!window);
        QVERIFY(!box);
        QVERIFY(!QApplication::activeModalWidget());
    }
};

QTEST_MAIN(TestCancelQuestion)
#include "tst_cancelquestion.moc"

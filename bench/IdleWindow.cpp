// The idle floor for the updater window's CPU figure: a toolkit window of the
// same size and kind that does nothing. With --timer it also runs an empty
// 50 ms timer, the updater's tick period, so that the cost of the tick itself
// can be told apart from the cost of having a window at all.
//
//   idle_window [--timer]

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{
constexpr int kWidth = 300;
constexpr int kHeight = 100;
constexpr int kTickMilliseconds = 50;

class EmptyTimer : public juce::Timer
{
  public:
    void timerCallback() override {}
};

class IdleWindow : public juce::DocumentWindow
{
  public:
    IdleWindow()
        : juce::DocumentWindow("Idle", juce::Colours::lightgrey, juce::DocumentWindow::closeButton)
    {
        setUsingNativeTitleBar(true);
        setAlwaysOnTop(true);
        centreWithSize(kWidth, kHeight);
        setVisible(true);
    }

    void closeButtonPressed() override { juce::JUCEApplicationBase::quit(); }
};

class IdleWindowApplication : public juce::JUCEApplication
{
  public:
    const juce::String getApplicationName() override { return "idle_window"; }
    const juce::String getApplicationVersion() override { return "1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise(const juce::String&) override
    {
        mWindow = std::make_unique<IdleWindow>();
        if (getCommandLineParameterArray().contains("--timer"))
        {
            mTimer = std::make_unique<EmptyTimer>();
            mTimer->startTimer(kTickMilliseconds);
        }
    }

    void shutdown() override
    {
        mTimer.reset();
        mWindow.reset();
    }

  private:
    std::unique_ptr<IdleWindow> mWindow;
    std::unique_ptr<EmptyTimer> mTimer;
};
} // namespace

START_JUCE_APPLICATION(IdleWindowApplication)

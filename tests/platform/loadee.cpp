// A library for the loader tests. LOADEE_ANSWER tells the copies apart; the counter shows that
// the library stays loaded (its state survives between lookups).

extern "C" {

__attribute__((visibility("default"))) int loadeeAnswer()
{
    return LOADEE_ANSWER;
}

__attribute__((visibility("default"))) int loadeeCount()
{
    static int count = 0;
    return ++count;
}
}

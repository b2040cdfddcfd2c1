#pragma once
// How the client program sets the toolkit up around its application object.
// The benchmarks that run the main window do the same, so that they measure
// what the program does.
class client__toolkit_setup
{
  public:
    // Before the application object is made.
    client__toolkit_setup();
    // Right after it.
    void application_made();

  private:
    bool shared_memory_chosen = false;
};

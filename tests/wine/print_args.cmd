@rem The batch file the Windows tests start through the command interpreter: it hands its
@rem one argument, exactly as the interpreter received it, to quillmar-test-child.exe beside it.
@"%~dp0quillmar-test-child.exe" %1

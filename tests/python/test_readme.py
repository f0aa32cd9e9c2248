"""The README's Python examples run as printed, pasted in order into one session (later ones use
the imports of the first), and again in the same session and folder, as a user may paste them
twice."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_the_readme_examples_run_twice_in_one_session(tmp_path, monkeypatch):
    examples = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    assert len(examples) >= 5
    monkeypatch.chdir(tmp_path)
    session = {"__name__": "__main__"}
    for _ in range(2):
        for i, source in enumerate(examples):
            exec(compile(source, f"README.md example {i}", "exec"), session)
